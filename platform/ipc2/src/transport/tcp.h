// SPDX-License-Identifier: MIT
// The TCP pieces of the Asio transport (asiotransport.cpp) that TLS builds on; TLS includes this,
// never the other way round.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>

#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

// Turns an accepted TCP connection into the socket the server reads (TLS wraps it).
using TcpWrap = std::function<std::unique_ptr<Socket>(asio::ip::tcp::socket socket, std::string peerName)>;

// A connected TCP socket (no delay) of the shared socket context; throws ConnectError.
asio::ip::tcp::socket ConnectTcp(const Endpoint& endpoint);

// Listens on a TCP endpoint. Unless the connections authenticate their peer, a non-loopback address
// needs allowRemote and is announced with a warning.
std::unique_ptr<Listener> ListenTcp(const Endpoint& endpoint, bool allowRemote, bool authenticated, TcpWrap wrap);

}  // namespace zyk::proglibs::ipc2::detail
