// SPDX-License-Identifier: MIT
#include "connection/streampool.h"

#include <algorithm>
#include <string>
#include <thread>

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

// Enough for the messages in flight on a busy connection; big streams go back to the heap, and an
// idle connection keeps at most kFreeBytes (a server may hold a thousand connections).
constexpr size_t kFreeStreams = 16;
constexpr int32_t kLargestFreeStream = 64 * 1024;
constexpr int64_t kFreeBytes = int64_t{128} * 1024;
// Room of a new small stream, so that it serves later small messages of other sizes.
constexpr int32_t kSmallStream = 256;

}  // namespace

StreamPool::SpinLock::SpinLock(std::atomic<bool>& locked) : locked_(locked) {
  while (locked_.exchange(true, std::memory_order_acquire)) {
    // Another thread is inside for a moment; give it the processor should it have been preempted.
    while (locked_.load(std::memory_order_relaxed)) {
      std::this_thread::yield();
    }
  }
}

StreamPool::StreamPool() { free_.reserve(kFreeStreams); }

std::shared_ptr<ByteStream> StreamPool::Take(int32_t size) {
  if (size < 0) {
    throw StreamError("cannot allocate a stream of negative size " + std::to_string(size));
  }
  if (size <= kLargestFreeStream) {
    SpinLock lock(locked_);
    // The most recently freed stream first: its memory is the likeliest to be in the cache.
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i]->AllocatedCapacity() >= size) {
        std::shared_ptr<ByteStream> stream = std::move(free_[i]);
        freeBytes_ -= stream->AllocatedCapacity();
        if (i + 1 != free_.size()) {
          free_[i] = std::move(free_.back());
        }
        free_.pop_back();
        stream->Reset(size);
        return stream;
      }
    }
  }
  auto stream = std::make_shared<ByteStream>(std::max(size, kSmallStream));
  stream->Reset(size);
  return stream;
}

void StreamPool::Give(std::shared_ptr<ByteStream> stream) {
  // Only a stream nobody else holds may be handed out again.
  if (!stream || stream.use_count() != 1 || stream->AllocatedCapacity() > kLargestFreeStream) {
    return;
  }
  SpinLock lock(locked_);
  if (free_.size() < kFreeStreams && freeBytes_ + stream->AllocatedCapacity() <= kFreeBytes) {
    freeBytes_ += stream->AllocatedCapacity();
    free_.push_back(std::move(stream));
  }
}

void StreamPool::Release() {
  // The streams are freed outside the lock; room for them is taken before anything changes.
  std::vector<std::shared_ptr<ByteStream>> released;
  released.reserve(kFreeStreams);
  SpinLock lock(locked_);
  for (auto& stream : free_) {
    released.push_back(std::move(stream));
  }
  free_.clear();
  freeBytes_ = 0;
}

}  // namespace zyk::proglibs::ipc2::detail
