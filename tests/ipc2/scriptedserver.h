// SPDX-License-Identifier: MIT
// A server written out by hand on a TCP socket, for tests of the client: it shakes hands for
// component TEST and module "m" and then reads and writes frames as the test says.
#pragma once

#include <asio.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace scripted {

inline void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

inline void PutText(std::vector<uint8_t>& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

inline std::vector<uint8_t> Frame(uint8_t type, uint32_t callId, const std::vector<uint8_t>& payload,
                                  uint32_t claimedLength) {
  std::vector<uint8_t> frame;
  PutU32(frame, claimedLength);
  frame.push_back(type);
  PutU32(frame, callId);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

struct ReadFrame {
  uint32_t length = 0;
  uint8_t type = 0;
  uint32_t callId = 0;
  std::vector<uint8_t> payload;
};

inline ReadFrame Read(asio::ip::tcp::socket& socket) {
  std::array<uint8_t, 9> raw{};
  asio::read(socket, asio::buffer(raw));
  ReadFrame frame;
  std::memcpy(&frame.length, raw.data(), 4);  // little-endian hosts only, as the test machines are
  frame.type = raw[4];
  std::memcpy(&frame.callId, raw.data() + 5, 4);
  frame.payload.resize(frame.length);
  asio::read(socket, asio::buffer(frame.payload));
  return frame;
}

// Accepts one client and answers its Hello with a Welcome.
inline asio::ip::tcp::socket AcceptAndWelcome(asio::ip::tcp::acceptor& acceptor) {
  asio::ip::tcp::socket socket(acceptor.get_executor());
  acceptor.accept(socket);
  Read(socket);  // hello
  std::vector<uint8_t> welcome;
  PutU32(welcome, 1);
  PutText(welcome, "TEST");
  PutU32(welcome, 1);
  PutText(welcome, "m");
  welcome.push_back(1);
  PutText(welcome, "");
  asio::write(socket, asio::buffer(Frame(2, 0, welcome, static_cast<uint32_t>(welcome.size()))));
  return socket;
}

// Reads until the client closes its end.
inline void DrainUntilClosed(asio::ip::tcp::socket& socket) {
  std::array<uint8_t, 64> sink{};
  asio::error_code error;
  while (!error) {
    socket.read_some(asio::buffer(sink), error);
  }
}

}  // namespace scripted
