// SPDX-License-Identifier: MIT
// The free list of message streams of one connection.
//
// Streams given back are handed out again instead of going to the heap: the frame reader reads
// payloads straight into them, and Allocate takes them for requests and replies, so that a call
// in the common case allocates nothing. A new stream gets a little more room than asked for, so
// that it fits the next small message too; the capacity it shows is still exactly the size asked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc2/bytestream.h"

namespace zyk::proglibs::ipc2::detail {

class StreamPool {
 public:
  // An empty stream of exactly `size` bytes capacity; a negative size throws StreamError.
  std::shared_ptr<ByteStream> Take(int32_t size);
  // Keeps a stream for reuse when nobody else holds it and it is not too big; empty is allowed.
  void Give(std::shared_ptr<ByteStream> stream);
  size_t FreeCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ByteStream>> free_;
};

}  // namespace zyk::proglibs::ipc2::detail
