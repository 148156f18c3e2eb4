// SPDX-License-Identifier: MIT
// The primitive encodings are inline in the header; here are only the errors they throw.
#include "ipc2/marshallers.h"

#include <string>

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2 {

void StringMarshaller::ThrowTooLong(size_t size) {
  throw StreamError("string of " + std::to_string(size) + " bytes is too long to encode");
}

void StringMarshaller::ThrowOverflow(const ByteStream& stream, int32_t length) {
  throw StreamError("string of " + std::to_string(length) + " bytes overflows the stream: " +
                    std::to_string(stream.Capacity() - stream.Size()) + " bytes free");
}

void StringMarshaller::ThrowBadLength(const ByteStream& stream, int32_t length) {
  throw StreamError("string length " + std::to_string(length) + " does not fit the " +
                    std::to_string(stream.Remaining()) + " bytes left in the stream");
}

}  // namespace zyk::proglibs::ipc2
