// SPDX-License-Identifier: MIT
// The bytes one server holds for requests that are still arriving or being served, their decoded
// values included (IPC2_MAX_PENDING_BYTES). Each connection takes its share before it reads a large
// payload and while its request is decoded and served, and gives it back afterwards, so that what
// peers make the server hold is bounded by what the budget allows, not by what they claim.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zyk::proglibs::ipc2::detail {

class RequestBudget {
 public:
  explicit RequestBudget(int64_t bytes) : total_(bytes) {}

  int64_t Total() const { return total_; }
  // Takes `bytes`, waiting until they are free; false when they can never fit or `deadline` passes.
  bool Take(int64_t bytes, std::chrono::steady_clock::time_point deadline);
  // Takes as much of `bytes` as is free now (perhaps nothing) and returns how much that was.
  int64_t TakeUpTo(int64_t bytes);
  void Give(int64_t bytes);

 private:
  const int64_t total_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int64_t taken_ = 0;
};

}  // namespace zyk::proglibs::ipc2::detail
