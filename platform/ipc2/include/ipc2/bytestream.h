// SPDX-License-Identifier: MIT
// ByteStream: one message buffer of fixed capacity, written from the front and read from the front.
//
//   auto s = std::make_shared<ByteStream>(8);
//   s->Write(bytes, 8);          // a ninth byte would throw StreamError: the buffer never grows
//   const uint8_t* p = s->Read(4);
//
// A size computed wrongly must fail loudly, so Write past Capacity() and Read past Size() throw
// StreamError with the byte counts. Not thread-safe: one thread uses a stream at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "ipc2/budgets.h"
#include "ipc2/export.h"

namespace zyk::proglibs::ipc2 {

class IPC2_API ByteStream {
 public:
  // An empty stream that can hold exactly `capacity` bytes; a negative capacity throws StreamError.
  explicit ByteStream(int32_t capacity);
  // A full stream holding a copy of `size` bytes, read position at the start.
  ByteStream(const void* bytes, int32_t size);
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends n bytes; throws StreamError when they do not fit in the capacity.
  void Write(const void* bytes, int32_t n) {
    uint8_t* target = Extend(n);
    if (n > 0) std::memcpy(target, bytes, static_cast<size_t>(n));
  }
  // Reserves the next n bytes for writing in place and returns where they start; throws like Write.
  // Inline: encoders call it for every int and string, and the check almost never fails.
  uint8_t* Extend(int32_t n) {
    if (n < 0 || n > capacity_ - size_) [[unlikely]] {
      ThrowBadWrite(n);
    }
    uint8_t* start = HeadroomEnd() + size_;
    size_ += n;
    return start;
  }
  // Returns the next n unread bytes and moves past them; throws StreamError when fewer remain.
  const uint8_t* Read(int32_t n) {
    if (n < 0 || n > Remaining()) [[unlikely]] {
      ThrowBadRead(n);
    }
    const uint8_t* start = Data() + readPosition_;
    readPosition_ += n;
    return start;
  }

  int32_t Capacity() const { return capacity_; }
  // Bytes written so far.
  int32_t Size() const { return size_; }
  // Bytes written but not read yet.
  int32_t Remaining() const { return size_ - readPosition_; }
  int32_t ReadPosition() const { return readPosition_; }
  // The first byte written (not the read position).
  const uint8_t* Data() const { return buffer_.get() + kHeadroom; }

  // What decoding this stream may build, in bytes: a server gives each request an allowance
  // relative to its size (IPC2_MAX_DECODE_RATIO), so that a small request cannot make the server
  // allocate far more than it sent. Decoders call ChargeDecoded with what they are about to
  // allocate; past the allowance it throws StreamError. A negative allowance (the default,
  // budgets::kNoDecodeLimit, and every reply on the client side) means no limit. How the
  // allowance fits the server's budget: ipc2/budgets.h.
  void SetDecodeAllowance(int64_t bytes) {
    decodeAllowance_ = bytes;
    decoded_ = 0;
  }
  void ChargeDecoded(int64_t bytes) {
    decoded_ += bytes;
    if (decodeAllowance_ >= 0 && decoded_ > decodeAllowance_) [[unlikely]] {
      ThrowOverAllowance();
    }
  }
  // What decoding has charged since the allowance was last set or the stream reset, whether or not
  // there is a limit: about what the decoded values hold.
  int64_t Decoded() const { return decoded_; }

  // Empties the stream for reuse with a capacity of at most the allocated one (runtime use); the
  // decode allowance is lifted.
  void Reset(int32_t capacity);
  int32_t AllocatedCapacity() const { return allocated_; }

  // Space reserved in front of Data() so that the runtime can put a frame header there and send
  // header and payload with one write.
  static constexpr int32_t kHeadroom = 16;
  uint8_t* HeadroomEnd() { return buffer_.get() + kHeadroom; }

 private:
  [[noreturn]] void ThrowOverAllowance() const;
  // The StreamError of a refused Extend or Read, with the byte counts; out of line and cold.
  [[noreturn]] void ThrowBadWrite(int32_t n) const;
  [[noreturn]] void ThrowBadRead(int32_t n) const;

  std::unique_ptr<uint8_t[]> buffer_;
  int32_t allocated_ = 0;
  int32_t capacity_ = 0;
  int32_t size_ = 0;
  int32_t readPosition_ = 0;
  int64_t decodeAllowance_ = budgets::kNoDecodeLimit;
  int64_t decoded_ = 0;
};

}  // namespace zyk::proglibs::ipc2
