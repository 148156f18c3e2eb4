// SPDX-License-Identifier: MIT
#include "ipc2/marshallers.h"

#include <string>

#include "ipc2/error.h"
#include "wire/littleendian.h"

namespace zyk::proglibs::ipc2 {

void IntMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, int32_t value,
                           const std::shared_ptr<ConnectionHandler>&) {
  detail::WriteLe32(stream->Extend(4), static_cast<uint32_t>(value));
}

int32_t IntMarshaller::Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
  return static_cast<int32_t>(detail::ReadLe32(stream->Read(4)));
}

int32_t IntMarshaller::SizeOf(int32_t) { return 4; }

void BoolMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, bool value,
                            const std::shared_ptr<ConnectionHandler>&) {
  *stream->Extend(1) = value ? 1 : 0;
}

bool BoolMarshaller::Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
  return *stream->Read(1) != 0;
}

int32_t BoolMarshaller::SizeOf(bool) { return 1; }

void ByteMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, uint8_t value,
                            const std::shared_ptr<ConnectionHandler>&) {
  *stream->Extend(1) = value;
}

uint8_t ByteMarshaller::Decode(const std::shared_ptr<ByteStream>& stream, const std::shared_ptr<ConnectionHandler>&) {
  return *stream->Read(1);
}

int32_t ByteMarshaller::SizeOf(uint8_t) { return 1; }

void StringMarshaller::Encode(const std::shared_ptr<ByteStream>& stream, const std::string& value,
                              const std::shared_ptr<ConnectionHandler>& connection) {
  if (value.size() > static_cast<size_t>(INT32_MAX - 4)) {
    throw StreamError("string of " + std::to_string(value.size()) + " bytes is too long to encode");
  }
  const auto length = static_cast<int32_t>(value.size());
  // Check the whole size first so a string that does not fit leaves the stream unchanged.
  if (4 + length > stream->Capacity() - stream->Size()) {
    throw StreamError("string of " + std::to_string(length) + " bytes overflows the stream: " +
                      std::to_string(stream->Capacity() - stream->Size()) + " bytes free");
  }
  IntMarshaller::Encode(stream, length, connection);
  stream->Write(value.data(), length);
}

std::string StringMarshaller::Decode(const std::shared_ptr<ByteStream>& stream,
                                     const std::shared_ptr<ConnectionHandler>& connection) {
  const int32_t length = IntMarshaller::Decode(stream, connection);
  if (length < 0 || length > stream->Remaining()) {
    throw StreamError("string length " + std::to_string(length) + " does not fit the " +
                      std::to_string(stream->Remaining()) + " bytes left in the stream");
  }
  // Short strings live inside the string object, which the list holding it has paid for.
  constexpr int32_t kInlineString = 15;
  if (length > kInlineString) {
    stream->ChargeDecoded(length + 1);
  }
  const uint8_t* bytes = stream->Read(length);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

int32_t StringMarshaller::SizeOf(const std::string& value) {
  if (value.size() > static_cast<size_t>(INT32_MAX - 4)) {
    throw StreamError("string of " + std::to_string(value.size()) + " bytes is too long to encode");
  }
  return 4 + static_cast<int32_t>(value.size());
}

}  // namespace zyk::proglibs::ipc2
