// SPDX-License-Identifier: MIT
// Windows named pipes (\\.\pipe\NAME), the local transport there: the server creates the pipe for its
// own user only and reads each client's user from the client process's token; the client reads the
// server process's user the same way. Implemented in pipes_windows.cpp (Windows only).
#pragma once

#include <memory>
#include <string>

#include "transport/endpoint.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

// The pipe name of a component when no endpoint is configured: ipc2-<user SID>-<COMPONENT>, so two
// users never meet on one name.
std::string DefaultPipeName(const std::string& component);

// The SID of the user this process runs as ("S-1-5-21-..."); empty when it cannot be read.
std::string CurrentUserSid();

// Connects to the pipe; throws ConnectError naming the endpoint.
std::unique_ptr<Socket> ConnectToPipe(const Endpoint& endpoint);

// Creates the first instance of the pipe (nobody else may hold the name); throws ProtocolError naming
// the endpoint when that is not possible.
std::unique_ptr<Listener> ListenOnPipe(const Endpoint& endpoint);

}  // namespace zyk::proglibs::ipc2::detail
