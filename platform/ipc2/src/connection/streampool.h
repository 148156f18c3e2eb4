// SPDX-License-Identifier: MIT
// The free list of message streams of one connection.
//
// Streams given back are handed out again instead of going to the heap: the frame reader reads
// payloads straight into them, and Allocate takes them for requests and replies, so that a call
// in the common case allocates nothing. A new stream gets a little more room than asked for, so
// that it fits the next small message too; the capacity it shows is still exactly the size asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc2/bytestream.h"

namespace zyk::proglibs::ipc2::detail {

class StreamPool {
 public:
  StreamPool();
  // An empty stream of exactly `size` bytes capacity; a negative size throws StreamError.
  std::shared_ptr<ByteStream> Take(int32_t size);
  // Keeps a stream for reuse when nobody else holds it and it is not too big; empty is allowed.
  void Give(std::shared_ptr<ByteStream> stream);
  // Frees the streams kept for reuse: the connection is idle.
  void Release();

 private:
  // Held only for a few pointer moves, where a mutex would cost more than the work it guards.
  class SpinLock {
   public:
    explicit SpinLock(std::atomic<bool>& locked);
    ~SpinLock() { locked_.store(false, std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

   private:
    std::atomic<bool>& locked_;
  };

  std::atomic<bool> locked_{false};
  std::vector<std::shared_ptr<ByteStream>> free_;
  int64_t freeBytes_ = 0;
};

}  // namespace zyk::proglibs::ipc2::detail
