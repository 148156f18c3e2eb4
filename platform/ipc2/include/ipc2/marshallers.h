// SPDX-License-Identifier: MIT
// Primitive encodings of the runtime. Wire forms:
//   int32  4 bytes, two's complement, least significant byte first (the same bytes as a raw int)
//   bool   1 byte, 0 or 1; any non-zero byte decodes as true
//   byte   1 byte
//   string 4-byte little-endian length n, then n bytes, no terminator
// SizeOf always equals what Encode writes. Decode throws StreamError on too few bytes; a string
// length that is negative or larger than the bytes left throws before anything is allocated.
// The connection argument is unused by these encodings; it is passed so all marshallers look alike.
// Both shared pointers are taken by reference: a value is a few bytes, and copying two shared
// pointers for each one would cost more than writing it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ipc2/bytestream.h"
#include "ipc2/export.h"

namespace zyk::proglibs::ipc2 {

class ConnectionHandler;

// Inline, all of them: a value list calls them once per element, and an out-of-line call into the
// shared library cost more than the encoding itself. The rare errors are thrown out of line.

// The 4-byte little-endian form of every int on the wire. On a little-endian machine one move, as
// the byte-by-byte form is not always merged into one by the compiler.
inline void PutLittleEndian32(uint8_t* out, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, 4);
  } else {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
  }
}
inline uint32_t GetLittleEndian32(const uint8_t* in) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t value;
    std::memcpy(&value, in, 4);
    return value;
  } else {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
  }
}

struct IPC2_API IntMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, int32_t value,
                     const std::shared_ptr<ConnectionHandler>&) {
    PutLittleEndian32(stream->Extend(4), static_cast<uint32_t>(value));
  }
  static int32_t Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
    return static_cast<int32_t>(GetLittleEndian32(stream->Read(4)));
  }
  static int32_t SizeOf(int32_t) { return 4; }
};

struct IPC2_API BoolMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, bool value, const std::shared_ptr<ConnectionHandler>&) {
    *stream->Extend(1) = value ? 1 : 0;
  }
  static bool Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
    return *stream->Read(1) != 0;
  }
  static int32_t SizeOf(bool) { return 1; }
};

struct IPC2_API ByteMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, uint8_t value,
                     const std::shared_ptr<ConnectionHandler>&) {
    *stream->Extend(1) = value;
  }
  static uint8_t Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
    return *stream->Read(1);
  }
  static int32_t SizeOf(uint8_t) { return 1; }
};

// memcpy for short texts (names, symbols), for marshallers that write or read them in place: sizes
// up to 16 are copied with fixed-size moves that the compiler inlines (two that may overlap),
// instead of a call into the C library.
inline void CopyBytes(void* target, const void* source, size_t n) {
  auto* out = static_cast<uint8_t*>(target);
  const auto* in = static_cast<const uint8_t*>(source);
  if (n >= 8 && n <= 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
  } else {
    std::memcpy(out, in, n);
  }
}

// Sets `target` to n bytes, as decoders that reuse strings do: in place when the size is the same
// (a list of the same shape), into its buffer when that is at most twice what n bytes need, and
// into a new one otherwise, so that a string decoded into holds about what a new one would, not the
// longest value it ever held.
inline void AssignBytes(std::string& target, const void* source, size_t n) {
  constexpr size_t kInlineString = 15;  // what a string keeps inside itself
  if (target.capacity() > 2 * n + kInlineString) [[unlikely]] {
    std::string(static_cast<const char*>(source), n).swap(target);
  } else if (target.size() == n) {
    CopyBytes(target.data(), source, n);
  } else {
    target.assign(static_cast<const char*>(source), n);
  }
}

struct IPC2_API StringMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, const std::string& value,
                     const std::shared_ptr<ConnectionHandler>&) {
    const int32_t length = CheckedLength(value);
    // Check the whole size first so a string that does not fit leaves the stream unchanged.
    if (length > stream->Capacity() - stream->Size() - 4) [[unlikely]] {
      ThrowOverflow(*stream, length);
    }
    // One Extend for length and text: the stores of the text would make the compiler reload the
    // stream's position before a second one.
    uint8_t* out = stream->Extend(4 + length);
    PutLittleEndian32(out, static_cast<uint32_t>(length));
    CopyBytes(out + 4, value.data(), static_cast<size_t>(length));
  }
  static std::string Decode(const std::shared_ptr<ByteStream>& stream,
                            const std::shared_ptr<ConnectionHandler>& connection) {
    const int32_t length = DecodeLength(stream, connection);
    const uint8_t* bytes = stream->Read(length);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  }
  // As Decode, into an existing string, with AssignBytes.
  static void DecodeInto(const std::shared_ptr<ByteStream>& stream, std::string& target,
                         const std::shared_ptr<ConnectionHandler>& connection) {
    const int32_t length = DecodeLength(stream, connection);
    AssignBytes(target, stream->Read(length), static_cast<size_t>(length));
  }
  static int32_t SizeOf(const std::string& value) { return 4 + CheckedLength(value); }

 private:
  // Reads and checks a length, and charges what a string of that length allocates.
  static int32_t DecodeLength(const std::shared_ptr<ByteStream>& stream,
                              const std::shared_ptr<ConnectionHandler>& connection) {
    const int32_t length = IntMarshaller::Decode(stream, connection);
    if (length < 0 || length > stream->Remaining()) [[unlikely]] {
      ThrowBadLength(*stream, length);
    }
    // Short strings live inside the string object, which the list holding it has paid for.
    constexpr int32_t kInlineString = 15;
    if (length > kInlineString) {
      stream->ChargeDecoded(length + 1);
    }
    return length;
  }
  static int32_t CheckedLength(const std::string& value) {
    if (value.size() > static_cast<size_t>(INT32_MAX - 4)) [[unlikely]] {
      ThrowTooLong(value.size());
    }
    return static_cast<int32_t>(value.size());
  }
  [[noreturn]] static void ThrowTooLong(size_t size);
  [[noreturn]] static void ThrowOverflow(const ByteStream& stream, int32_t length);
  [[noreturn]] static void ThrowBadLength(const ByteStream& stream, int32_t length);
};

}  // namespace zyk::proglibs::ipc2
