// SPDX-License-Identifier: MIT
// Unix domain sockets and plain TCP, the transports built on Asio (asiotransport.cpp; the TCP
// pieces that TLS builds on are in tcp.h). socket.cpp picks them by endpoint kind.
#pragma once

#include <memory>

#include "transport/endpoint.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

// Connects to a Unix socket; a default socket (one in the default folder) only when the folder is
// private and ours. Throws ConnectError naming the endpoint.
std::unique_ptr<Socket> ConnectUnix(const Endpoint& endpoint);
// Listens on a Unix socket, the default folder made private first; throws ProtocolError.
std::unique_ptr<Listener> ListenUnix(const Endpoint& endpoint);

// Connects over TCP; throws ConnectError naming the endpoint.
std::unique_ptr<Socket> ConnectPlainTcp(const Endpoint& endpoint);
// Listens on TCP without authentication: a non-loopback address needs allowRemote.
std::unique_ptr<Listener> ListenPlainTcp(const Endpoint& endpoint, bool allowRemote);

}  // namespace zyk::proglibs::ipc2::detail
