// SPDX-License-Identifier: MIT
// The handshake that opens every connection, both halves (frames and payloads in wire/framing.h).
// The client sends a Hello naming the runtime protocol version, the component and its modules; the
// server answers with a Welcome that numbers the modules (their ids on this connection) or with a
// Refusal that says why, and then closes. Module ids are one byte and 0 names none, so a connection
// carries at most kLargestModuleCount modules; NumberModules is where that is checked.
//
// Before either half runs, the transport has checked the peer's identity as it connected or
// accepted (transport/socket.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/runtimetrace.h"
#include "connection/frameio.h"
#include "connection/moduleids.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

// The modules numbered 1, 2, ... in list order: a registration's, and those of a handler that is not
// connected. Throws Error past kLargestModuleCount.
ModuleIds NumberModules(const std::vector<std::string>& modules);

// Client half: sends the Hello and reads the server's answer within timeoutMs; the ids the server
// gave, in the order of `modules`. Throws ConnectError naming `peerName` and the reason (too many
// modules, a Refusal, another component, no answer in time, a closed connection).
ModuleIds ShakeHandsAsClient(Socket& socket, FrameReader& reader, const std::string& peerName,
                             const std::string& component, const std::vector<std::string>& modules, int64_t timeoutMs);

// What a server offers to the clients that shake hands.
struct Offer {
  const std::string& component;
  const std::string& checksum;
  const ModuleIds& moduleIds;  // NumberModules of the registration's modules
};

// Server half: reads the client's Hello until `deadline` (timeoutMs, for the trace record) and
// answers it: a Welcome with the ids of the modules asked for, or a Refusal when the component or
// a module is not served or the Hello does not decode. The ids given, or nothing when the connection
// ends here (a trace record names the peer and why, through HandshakeFaultTraces). `accepted` runs
// once the Hello is accepted, before the Welcome is written: when the client learns it is through,
// the server already counts it so.
std::optional<ModuleIds> ShakeHandsAsServer(Socket& socket, FrameReader& reader, const Offer& offer,
                                            Clock::time_point deadline, int64_t timeoutMs,
                                            const std::function<void()>& accepted = nullptr);

// The records a server writes of handshakes that fail, each kind (a reason, a timeout) at most once
// a second: a flood of connections that never shake hands cannot flood the trace. Process-wide.
RepeatedFaultTraces& HandshakeFaultTraces();

// Writes a Refusal carrying `reason`, the text of the client's error message; false when the
// connection is gone. The server closes the connection afterwards.
bool WriteRefusal(Socket& socket, const std::string& reason);

}  // namespace zyk::proglibs::ipc2::detail
