// SPDX-License-Identifier: MIT
// TLS over TCP (tls:HOST:PORT) with both sides authenticated by certificates: the server requires a
// client certificate that chains to its CA, the client checks the server's certificate and name.
// Built on Asio's SSL layer over OpenSSL; without it (IPC2_WITH_TLS off) both functions throw,
// saying so.
#pragma once

#include <memory>

#include "ipc2/settings.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

// Connects and completes the TLS handshake within the handshake time; throws ConnectError saying
// why (unusable files, an untrusted or misnamed server, a server that does not speak TLS).
std::unique_ptr<Socket> ConnectTls(const Endpoint& endpoint, const Settings& settings);

// Loads the certificate files and listens; throws ProtocolError naming a file and its setting when
// one is unusable. Accepted sockets run their TLS handshake in Socket::Open, and free OpenSSL's
// state of their connection thread in Socket::ReleaseThreadState.
std::unique_ptr<Listener> ListenTls(const Endpoint& endpoint, const Settings& settings);

}  // namespace zyk::proglibs::ipc2::detail
