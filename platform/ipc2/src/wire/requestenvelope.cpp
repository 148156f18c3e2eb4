// SPDX-License-Identifier: MIT
// The request envelope's one writer and reader (layout in ipc2/requestenvelope.h).
#include "ipc2/requestenvelope.h"

#include "wire/littleendian.h"

namespace zyk::proglibs::ipc2 {

// Packs the object id, module id and method id into nine bytes of the stream and reads them back
// in two steps. ReadObjectId must come before ReadMethod, because each takes the next bytes in
// turn.
void RequestEnvelope::Write(ByteStream& request, int32_t objectId, uint8_t moduleId, int32_t methodId) {
  uint8_t* out = request.Extend(kSize);
  detail::WriteLe32(out, static_cast<uint32_t>(objectId));
  out[4] = moduleId;
  detail::WriteLe32(out + 5, static_cast<uint32_t>(methodId));
}

int32_t RequestEnvelope::ReadObjectId(ByteStream& request) {
  return static_cast<int32_t>(detail::ReadLe32(request.Read(4)));
}

RequestEnvelope::Method RequestEnvelope::ReadMethod(ByteStream& request) {
  // Byte 0 is the module id, bytes 1 to 4 the method id.
  const uint8_t* in = request.Read(5);
  return Method{in[0], static_cast<int32_t>(detail::ReadLe32(in + 1))};
}

}  // namespace zyk::proglibs::ipc2
