// SPDX-License-Identifier: MIT
// Endpoint texts: "unix:PATH", "tcp:HOST:PORT" or "tls:HOST:PORT" (HOST may be a bracketed IPv6 address).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

struct Endpoint {
  enum class Kind { Unix, Tcp, Tls };
  Kind kind = Kind::Unix;
  std::string path;   // Unix
  std::string host;   // TCP and TLS, without brackets
  uint16_t port = 0;  // TCP and TLS

  std::string Text() const;
};

// The parsed endpoint, or nothing when the text is neither form.
std::optional<Endpoint> TryParseEndpoint(const std::string& text);

// The fixed TCP port of a component when no endpoint is configured (the Windows default):
// 49152 + (FNV-1a 32-bit hash of the component name mod 16384), within the dynamic port range.
uint16_t DefaultTcpPort(const std::string& component);

// The folder of the default Unix sockets: $IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else
// /tmp/ipc2-<uid>. Implemented with the transport (it needs the user id).
std::string DefaultRuntimeDir();

}  // namespace zyk::proglibs::ipc2::detail
