// SPDX-License-Identifier: MIT
#include "server/requestbudget.h"

#include <algorithm>

namespace zyk::proglibs::ipc2::detail {

bool RequestBudget::Take(int64_t bytes, std::chrono::steady_clock::time_point deadline) {
  // No Give could make this fit, so it fails without waiting.
  if (bytes > total_) {
    return false;
  }
  std::unique_lock lock(mutex_);
  if (!freed_.wait_until(lock, deadline, [&] { return total_ - taken_ >= bytes; })) {
    return false;
  }
  taken_ += bytes;
  return true;
}

int64_t RequestBudget::TakeUpTo(int64_t bytes) {
  std::lock_guard lock(mutex_);
  // With a total of 100 and 70 taken, asking for 50 takes 30; a negative request becomes 0,
  // keeping clamp's bounds ordered.
  const int64_t taken = std::clamp<int64_t>(total_ - taken_, 0, std::max<int64_t>(bytes, 0));
  taken_ += taken;
  return taken;
}

void RequestBudget::Give(int64_t bytes) {
  if (bytes <= 0) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    taken_ -= bytes;
  }
  // Waiters want different amounts: waking just one could pick one that still does not fit.
  freed_.notify_all();
}

}  // namespace zyk::proglibs::ipc2::detail
