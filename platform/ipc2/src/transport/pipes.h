// SPDX-License-Identifier: MIT
// Windows named pipes (\\.\pipe\NAME), the local transport there. The server writes its own user as
// the owner of the pipe and its integrity level as the pipe's label, and admits its user and
// LocalSystem only; a client reads the owner and the label before it sends a byte. The server
// identifies each client from the client's own token (impersonation at identification level, after
// the first bytes came in). Implemented in pipes_windows.cpp (Windows only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc2/settings.h"
#include "transport/endpoint.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

// The pipe name of a component when no endpoint is configured: ipc2-<user SID>-<COMPONENT>, so two
// users never meet on one name.
std::string DefaultPipeName(const std::string& component);

// The SID of the user this process runs as ("S-1-5-21-..."); empty when it cannot be read.
std::string CurrentUserSid();
// The integrity level of this process (see peeridentity.h); nothing when it cannot be read.
std::optional<uint32_t> CurrentIntegrity();

// Connects to the pipe, waiting for a free instance of a busy pipe up to the handshake time, and
// checks the pipe's owner and label before anything is sent; throws ConnectError naming the endpoint.
std::unique_ptr<Socket> ConnectToPipe(const Endpoint& endpoint, const Settings& settings);

// Creates the first instances of the pipe (nobody else may hold the name, and every instance is
// checked to be of a pipe this process owns); throws ProtocolError naming the endpoint when that is
// not possible. The server end of each connection identifies its client in Socket::Open.
std::unique_ptr<Listener> ListenOnPipe(const Endpoint& endpoint, const Settings& settings);

// For the runtime's own tests only, and not exported from the library: pipe listeners call `hook`
// with the name of a step ("accept" before a connection is handed on, "wait" before the listener
// waits for clients); a hook that throws stands for that step failing. Empty: no hook.
void SetPipeListenerHookForTesting(std::function<void(const std::string& step)> hook);

}  // namespace zyk::proglibs::ipc2::detail
