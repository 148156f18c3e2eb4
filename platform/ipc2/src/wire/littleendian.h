// SPDX-License-Identifier: MIT
// The 4-byte little-endian integers of frames, handshakes and requests.
#pragma once

#include <cstdint>

#include "ipc2/marshallers.h"

namespace zyk::proglibs::ipc2::detail {

inline uint32_t ReadLe32(const uint8_t* in) { return GetLittleEndian32(in); }

inline void WriteLe32(uint8_t* out, uint32_t value) { PutLittleEndian32(out, value); }

}  // namespace zyk::proglibs::ipc2::detail
