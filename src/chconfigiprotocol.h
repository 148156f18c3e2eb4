// SPDX-License-Identifier: MIT
// The binding's protocol constants: the names it registers and connects with, the method ids of its
// two interfaces, the codes of its fatal reports, and the raw 4-byte little-endian int that counts,
// object ids and the contradiction type travel as.
//
// Every request starts with the runtime's envelope (object id, module id, method id; layout in
// ipc2/requestenvelope.h), then the arguments. The root request is object 0, module 0, method
// METHOD_ROOT, without arguments.
#pragma once

#include <cstdint>

#include "ipc2/marshallers.h"
#include "ipc2/requestenvelope.h"

namespace zyk::iface::chconfigi {

// The module the handshake names; its id on a connection comes from the runtime.
inline constexpr const char* kModuleName = "chconfigi";
// The component: endpoint lookup, registration and the trace records.
inline constexpr const char* kComponentName = "CHCONFIGI";
inline constexpr const char* kServiceName = "ContradictionConfiguration";
// Both sides of the root request carry it; a client compares the server's with its own.
inline constexpr const char* kInterfaceVersion = "1.0.0";
// Fixed for this interface; the server sends it in the runtime's handshake.
inline constexpr const char* kProtocolChecksum = "5B1E0C7A93D24F68A1C0E7B3D9F24A61";

// Method ids, one numbering for both interfaces of the module.
enum MethodId : int32_t {
  METHOD_ROOT = 0,
  METHOD_CONTRADICTIONCONFIGURATION_RELEASE = 1,
  METHOD_OPEN_BUILDER = 2,
  METHOD_BUILDER_RELEASE = 3,
  METHOD_ADD_NUMERIC_DOMAIN = 4,
  METHOD_ADD_SYMBOLIC_DOMAIN = 5,
  METHOD_ADD_FLAGGED_SYMBOLIC_DOMAIN = 6,
  METHOD_ADD_CONTRADICTION = 7,
  METHOD_CLOSE = 8,
};

inline constexpr int32_t kRootObjectId = zyk::proglibs::ipc2::RequestEnvelope::kRootObjectId;
inline constexpr uint8_t kRootModuleId = zyk::proglibs::ipc2::RequestEnvelope::kRootModuleId;
// The envelope ahead of every request's arguments.
inline constexpr int32_t kRequestHeaderSize = zyk::proglibs::ipc2::RequestEnvelope::kSize;

// Every fatal report of the binding carries these two codes.
inline constexpr int kFatalClass = 1;
inline constexpr int kFatalCode = 11504;

inline constexpr int kRawIntSize = 4;

// Writes `value` to out[0..3], least significant byte first.
inline void PutRawInt(uint8_t* out, int32_t value) {
  zyk::proglibs::ipc2::PutLittleEndian32(out, static_cast<uint32_t>(value));
}

// Reads the int at bytes[0..3], least significant byte first; every bit pattern is a valid int.
inline int32_t GetRawInt(const uint8_t* bytes) {
  return static_cast<int32_t>(zyk::proglibs::ipc2::GetLittleEndian32(bytes));
}

}  // namespace zyk::iface::chconfigi
