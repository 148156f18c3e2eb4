// SPDX-License-Identifier: MIT
// The 4-byte little-endian integers of frames, handshakes and requests.
#pragma once

#include <cstdint>

namespace zyk::proglibs::ipc2::detail {

inline uint32_t ReadLe32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
         (static_cast<uint32_t>(in[3]) << 24);
}

inline void WriteLe32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace zyk::proglibs::ipc2::detail
