// SPDX-License-Identifier: MIT
// The TLS configuration of one side, from the settings: TLS 1.2 at least (1.3 preferred), in 1.2
// only ECDHE with AES-GCM or ChaCha20-Poly1305, the peer's certificate always verified (against the
// CRLs of IPC2_TLS_CRL too when it is set). Only with IPC2_WITH_TLS.
#pragma once

#include <asio/ssl.hpp>
#include <memory>
#include <string>

#include "ipc2/settings.h"

namespace zyk::proglibs::ipc2::detail {

enum class TlsRole { Server, Client };

// Loads this side's certificate chain and key (a server needs them, a client may go without), the
// CA certificates and the CRLs, each after checking that only this user or root can write it and its
// folder. Throws ProtocolError (server) or ConnectError (client) that starts with
// `failurePrefix` and names the file and its setting.
std::shared_ptr<asio::ssl::context> MakeTlsContext(const Settings& settings, TlsRole role,
                                                   const std::string& failurePrefix);

// Why a TLS handshake or connection failed, in one line, from OpenSSL's error queue of this thread and
// the verification result of `ssl`. `sysFailed` tells that the socket itself failed or closed;
// `serverName` is the name a client required of the server.
std::string TlsFailureText(SSL* ssl, TlsRole role, unsigned long error, bool sysFailed, const std::string& serverName);

}  // namespace zyk::proglibs::ipc2::detail
