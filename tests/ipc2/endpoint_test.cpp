// SPDX-License-Identifier: MIT
// Endpoint texts: what parses into which endpoint and back into which text, and what is refused.
#include "transport/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {
namespace {

struct Row {
  std::string text;
  // Empty when the text must be refused; otherwise the parts and the text the endpoint gives back.
  std::optional<Endpoint> parsed;
  std::string canonical;
};

Endpoint Unix(std::string path) {
  Endpoint endpoint;
  endpoint.path = std::move(path);
  return endpoint;
}

Endpoint Pipe(std::string name) {
  Endpoint endpoint;
  endpoint.kind = Endpoint::Kind::Pipe;
  endpoint.path = std::move(name);
  return endpoint;
}

Endpoint Tcp(std::string host, uint16_t port, Endpoint::Kind kind = Endpoint::Kind::Tcp) {
  Endpoint endpoint;
  endpoint.kind = kind;
  endpoint.host = std::move(host);
  endpoint.port = port;
  return endpoint;
}

TEST(Endpoint, ParsesTheThreeFormsAndRefusesEverythingElse) {
  const Row rows[] = {
      {"unix:/run/user/1000/ipc2/CHCONFIGI.sock", Unix("/run/user/1000/ipc2/CHCONFIGI.sock"), ""},
      {"unix:relative.sock", Unix("relative.sock"), ""},
      {"unix:/with space/and:colon", Unix("/with space/and:colon"), ""},
      {"unix:", std::nullopt, ""},
      {"pipe:ipc2-S-1-5-21-1-2-3-1000-CHCONFIGI", Pipe("ipc2-S-1-5-21-1-2-3-1000-CHCONFIGI"), ""},
      {"pipe:a", Pipe("a"), ""},
      {"pipe:with space/and:colon", Pipe("with space/and:colon"), ""},
      {"pipe:" + std::string(247, 'x'), Pipe(std::string(247, 'x')), ""},
      // Windows takes names of up to 256 characters with the \\.\pipe\ before them, and no backslash.
      {"pipe:" + std::string(248, 'x'), std::nullopt, ""},
      {"pipe:with\\backslash", std::nullopt, ""},
      {"pipe:", std::nullopt, ""},
      // TLS takes the host and port of TCP.
      {"tls:192.0.2.10:4433", Tcp("192.0.2.10", 4433, Endpoint::Kind::Tls), ""},
      {"tls:[::1]:0", Tcp("::1", 0, Endpoint::Kind::Tls), ""},
      {"tls:server.example:080", Tcp("server.example", 80, Endpoint::Kind::Tls), "tls:server.example:80"},
      {"tls:127.0.0.1:65536", std::nullopt, ""},
      {"tls:127.0.0.1", std::nullopt, ""},
      {"tls:", std::nullopt, ""},
      {"TLS:127.0.0.1:4000", std::nullopt, ""},
      {"tcp:127.0.0.1:4000", Tcp("127.0.0.1", 4000), ""},
      {"tcp:localhost:1", Tcp("localhost", 1), ""},
      {"tcp:127.0.0.1:0", Tcp("127.0.0.1", 0), ""},  // port 0: the system picks one
      {"tcp:127.0.0.1:65535", Tcp("127.0.0.1", 65535), ""},
      {"tcp:[::1]:4000", Tcp("::1", 4000), ""},
      {"tcp:[fe80::1%eth0]:80", Tcp("fe80::1%eth0", 80), ""},
      {"tcp:[2001:db8::42]:65535", Tcp("2001:db8::42", 65535), ""},
      {"tcp:127.0.0.1:080", Tcp("127.0.0.1", 80), "tcp:127.0.0.1:80"},
      // Ports out of range or not plain decimal digits.
      {"tcp:127.0.0.1:65536", std::nullopt, ""},
      {"tcp:127.0.0.1:99999", std::nullopt, ""},
      {"tcp:127.0.0.1:123456", std::nullopt, ""},
      {"tcp:127.0.0.1:4294967296", std::nullopt, ""},
      {"tcp:127.0.0.1:-1", std::nullopt, ""},
      {"tcp:127.0.0.1:+80", std::nullopt, ""},
      {"tcp:127.0.0.1: 80", std::nullopt, ""},
      {"tcp:127.0.0.1:80 ", std::nullopt, ""},
      {"tcp:127.0.0.1:8o", std::nullopt, ""},
      {"tcp:127.0.0.1:0x50", std::nullopt, ""},
      // Empty parts.
      {"tcp:127.0.0.1:", std::nullopt, ""},
      {"tcp::4000", std::nullopt, ""},
      {"tcp::", std::nullopt, ""},
      {"tcp:", std::nullopt, ""},
      {"tcp:127.0.0.1", std::nullopt, ""},
      {"tcp:[]:4000", std::nullopt, ""},
      // Broken brackets.
      {"tcp:[::1:4000", std::nullopt, ""},
      {"tcp:[::1]", std::nullopt, ""},
      // None of the forms.
      {"", std::nullopt, ""},
      {"/tmp/x.sock", std::nullopt, ""},
      {"UNIX:/tmp/x.sock", std::nullopt, ""},
      {"TCP:127.0.0.1:4000", std::nullopt, ""},
      {"udp:127.0.0.1:4000", std::nullopt, ""},
      {"unix", std::nullopt, ""},
      {"tcp", std::nullopt, ""},
      {"pipe", std::nullopt, ""},
      {"PIPE:x", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("\"" + row.text + "\"");
    const auto parsed = TryParseEndpoint(row.text);
    ASSERT_EQ(parsed.has_value(), row.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, row.parsed->kind);
    EXPECT_EQ(parsed->path, row.parsed->path);
    EXPECT_EQ(parsed->host, row.parsed->host);
    EXPECT_EQ(parsed->port, row.parsed->port);
    EXPECT_EQ(parsed->Text(), row.canonical.empty() ? row.text : row.canonical);
  }
}

}  // namespace
}  // namespace zyk::proglibs::ipc2::detail
