// SPDX-License-Identifier: MIT
#include "transport/endpoint.h"

#include <cctype>

namespace zyk::proglibs::ipc2::detail {

// Translates endpoints to and from text. TryParseEndpoint picks the kind by prefix: a unix or pipe
// text keeps its whole remainder as the path, while a tcp or tls text is split into host and port.
// Text writes the same forms back and puts brackets round a host that contains a colon.
std::string Endpoint::Text() const {
  if (kind == Kind::Unix) {
    return "unix:" + path;
  }
  if (kind == Kind::Pipe) {
    return "pipe:" + path;
  }
  const bool ipv6 = host.find(':') != std::string::npos;
  return (kind == Kind::Tls ? "tls:" : "tcp:") + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> TryParseEndpoint(const std::string& text) {
  Endpoint endpoint;
  if (text.rfind("unix:", 0) == 0) {
    endpoint.kind = Endpoint::Kind::Unix;
    endpoint.path = text.substr(5);
    if (endpoint.path.empty()) {
      return std::nullopt;
    }
    return endpoint;
  }
  if (text.rfind("pipe:", 0) == 0) {
    endpoint.kind = Endpoint::Kind::Pipe;
    endpoint.path = text.substr(5);
    // Windows takes pipe names of up to 256 characters, "\\.\pipe\" included.
    if (endpoint.path.empty() || endpoint.path.size() > 247 || endpoint.path.find('\\') != std::string::npos) {
      return std::nullopt;
    }
    return endpoint;
  }
  const bool tls = text.rfind("tls:", 0) == 0;
  if (!tls && text.rfind("tcp:", 0) != 0) {
    return std::nullopt;
  }
  const std::string rest = text.substr(4);
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80".
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
    return std::nullopt;
  }
  std::string host = rest.substr(0, colon);
  if (host.front() == '[') {
    // The size check refuses "[]", whose host would be empty.
    if (host.back() != ']' || host.size() < 3) {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  }
  const std::string portText = rest.substr(colon + 1);
  // Five digits give at most 99999, so the sum below cannot overflow before the range check. Port
  // 0 is accepted.
  if (portText.size() > 5) {
    return std::nullopt;
  }
  unsigned long port = 0;
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) {
    return std::nullopt;
  }
  endpoint.kind = tls ? Endpoint::Kind::Tls : Endpoint::Kind::Tcp;
  endpoint.host = host;
  endpoint.port = static_cast<uint16_t>(port);
  return endpoint;
}

}  // namespace zyk::proglibs::ipc2::detail
