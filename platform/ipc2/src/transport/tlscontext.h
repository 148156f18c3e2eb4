// SPDX-License-Identifier: MIT
// The TLS configuration of one side, from the settings: TLS 1.2 at least (1.3 preferred),
// OpenSSL's default ciphers, the peer's certificate always verified. Only with IPC2_WITH_TLS.
#pragma once

#include <asio/ssl.hpp>
#include <memory>
#include <string>

#include "ipc2/settings.h"

namespace zyk::proglibs::ipc2::detail {

enum class TlsRole { Server, Client };

// Loads this side's certificate chain and key (a server needs them, a client may go without) and the
// CA certificates. Throws ProtocolError (server) or ConnectError (client) that starts with
// `failurePrefix` and names the file and its setting.
std::shared_ptr<asio::ssl::context> MakeTlsContext(const Settings& settings, TlsRole role,
                                                   const std::string& failurePrefix);

// Why a TLS handshake or connection failed, in one line, from OpenSSL's error queue of this thread and
// the verification result of `ssl`. `sysFailed` tells that the socket itself failed or closed;
// `serverName` is the name a client required of the server.
std::string TlsFailureText(SSL* ssl, TlsRole role, unsigned long error, bool sysFailed, const std::string& serverName);

}  // namespace zyk::proglibs::ipc2::detail
