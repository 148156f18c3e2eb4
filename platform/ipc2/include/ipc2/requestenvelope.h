// SPDX-License-Identifier: MIT
// The envelope of every request: which object, module and method it is for, ahead of the
// arguments. Little-endian, like every int on the wire:
//
//   offset  width  field
//   0       4      object id; 0 is the root object of the registration
//   4       1      module id, as the handshake gave it; 0 in the root request
//   5       4      method id
//   9       ..     the arguments
//
// A proxy writes it whole with Write. On the server the runtime reads the object id (ReadObjectId)
// to find the object's stub, and the stub reads the rest (ReadMethod).
#pragma once

#include <cstdint>

#include "ipc2/bytestream.h"
#include "ipc2/export.h"

namespace zyk::proglibs::ipc2 {

struct IPC2_API RequestEnvelope {
  static constexpr int32_t kSize = 9;
  static constexpr int32_t kRootObjectId = 0;
  static constexpr uint8_t kRootModuleId = 0;

  struct Method {
    uint8_t moduleId = 0;
    int32_t methodId = 0;
  };

  // Appends the envelope to `request` (a stream with nothing written yet, in practice); throws
  // StreamError when it does not fit.
  static void Write(ByteStream& request, int32_t objectId, uint8_t moduleId, int32_t methodId);
  // Reads the object id at the read position; throws StreamError on too few bytes.
  static int32_t ReadObjectId(ByteStream& request);
  // Reads the module and method ids that follow the object id; throws StreamError on too few bytes.
  static Method ReadMethod(ByteStream& request);
};

}  // namespace zyk::proglibs::ipc2
