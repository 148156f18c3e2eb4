// SPDX-License-Identifier: MIT
#include "ipc2/bytestream.h"

#include <cstring>
#include <string>

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2 {

namespace {

// Sets up and recycles a byte buffer of fixed capacity, and words the errors for reads, writes and
// decodes that break its limits. Reset reuses the one allocation for another message.
int32_t CheckedCapacity(int32_t capacity) {
  if (capacity < 0) {
    throw StreamError("cannot make a stream of negative capacity " + std::to_string(capacity));
  }
  return capacity;
}

}  // namespace

// The check runs inside the size expression, before the cast: -1 throws instead of turning into a
// huge size_t. The headroom is extra and is counted in neither allocated_ nor capacity_.
ByteStream::ByteStream(int32_t capacity)
    : buffer_(new uint8_t[static_cast<size_t>(CheckedCapacity(capacity)) + kHeadroom]),
      allocated_(capacity),
      capacity_(capacity) {}

// A negative size throws in the delegated constructor, before Write runs.
ByteStream::ByteStream(const void* bytes, int32_t size) : ByteStream(size) { Write(bytes, size); }

ByteStream::~ByteStream() = default;

void ByteStream::ThrowBadWrite(int32_t n) const {
  if (n < 0) {
    throw StreamError("cannot write a negative byte count " + std::to_string(n));
  }
  throw StreamError("write of " + std::to_string(n) + " bytes overflows the stream: " +
                    std::to_string(capacity_ - size_) + " of " + std::to_string(capacity_) + " bytes free");
}

void ByteStream::ThrowBadRead(int32_t n) const {
  if (n < 0) {
    throw StreamError("cannot read a negative byte count " + std::to_string(n));
  }
  throw StreamError("read of " + std::to_string(n) +
                    " bytes past the end of the stream: " + std::to_string(Remaining()) + " bytes left");
}

void ByteStream::ThrowOverAllowance() const {
  throw StreamError("a request of " + std::to_string(size_) + " bytes would decode into more than its allowance of " +
                    std::to_string(decodeAllowance_) + " bytes");
}

void ByteStream::Reset(int32_t capacity) {
  decodeAllowance_ = budgets::kNoDecodeLimit;
  decoded_ = 0;
  // The limit is the first allocation, not the current capacity: a stream made with 100 can go to
  // 40 and back to 100, but not to 101.
  if (capacity < 0 || capacity > allocated_) {
    throw StreamError("cannot reset a stream of " + std::to_string(allocated_) + " allocated bytes to capacity " +
                      std::to_string(capacity));
  }
  capacity_ = capacity;
  size_ = 0;
  readPosition_ = 0;
}

}  // namespace zyk::proglibs::ipc2
