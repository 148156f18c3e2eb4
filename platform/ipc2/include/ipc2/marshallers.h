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

#include <cstdint>
#include <memory>
#include <string>

#include "ipc2/bytestream.h"
#include "ipc2/export.h"

namespace zyk::proglibs::ipc2 {

class ConnectionHandler;

struct IPC2_API IntMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, int32_t value,
                     const std::shared_ptr<ConnectionHandler>& connection);
  static int32_t Decode(const std::shared_ptr<ByteStream>& stream,
                        const std::shared_ptr<ConnectionHandler>& connection);
  static int32_t SizeOf(int32_t value);
};

struct IPC2_API BoolMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, bool value,
                     const std::shared_ptr<ConnectionHandler>& connection);
  static bool Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>& connection);
  static int32_t SizeOf(bool value);
};

struct IPC2_API ByteMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, uint8_t value,
                     const std::shared_ptr<ConnectionHandler>& connection);
  static uint8_t Decode(const std::shared_ptr<ByteStream>& stream,
                        const std::shared_ptr<ConnectionHandler>& connection);
  static int32_t SizeOf(uint8_t value);
};

struct IPC2_API StringMarshaller {
  static void Encode(const std::shared_ptr<ByteStream>& stream, const std::string& value,
                     const std::shared_ptr<ConnectionHandler>& connection);
  static std::string Decode(const std::shared_ptr<ByteStream>& stream,
                            const std::shared_ptr<ConnectionHandler>& connection);
  static int32_t SizeOf(const std::string& value);
};

}  // namespace zyk::proglibs::ipc2
