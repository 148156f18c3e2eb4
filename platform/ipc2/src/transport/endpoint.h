// SPDX-License-Identifier: MIT
// Endpoint texts: "unix:PATH", "tcp:HOST:PORT" or "tls:HOST:PORT" (HOST may be a bracketed IPv6 address),
// or "pipe:NAME" (the Windows named pipe \\.\pipe\NAME; NAME has no backslash).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

struct Endpoint {
  enum class Kind { Unix, Tcp, Tls, Pipe };
  Kind kind = Kind::Unix;
  std::string path;   // Unix: the socket file; Pipe: the pipe's NAME
  std::string host;   // TCP and TLS, without brackets
  uint16_t port = 0;  // TCP and TLS

  std::string Text() const;
};

// The parsed endpoint, or nothing when the text is neither form.
std::optional<Endpoint> TryParseEndpoint(const std::string& text);

// The forms an endpoint text may take, for error messages.
inline constexpr const char* kEndpointForms = "unix:PATH, pipe:NAME, tcp:HOST:PORT or tls:HOST:PORT";

// The folder of the default Unix sockets: $IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else
// /tmp/ipc2-<uid>. Implemented with the transport (it needs the user id).
std::string DefaultRuntimeDir();

}  // namespace zyk::proglibs::ipc2::detail
