// SPDX-License-Identifier: MIT
// A client against a server that breaks the rules after a proper handshake: the connection is lost
// for every caller (each gets an empty reply, nobody gets an exception or waits forever).
#include <gtest/gtest.h>
#include <asio.hpp>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ipc2/ipc2.h"

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void PutText(std::vector<uint8_t>& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::vector<uint8_t> Frame(uint8_t type, uint32_t callId, const std::vector<uint8_t>& payload, uint32_t claimedLength) {
  std::vector<uint8_t> frame;
  PutU32(frame, claimedLength);
  frame.push_back(type);
  PutU32(frame, callId);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

struct Header {
  uint32_t length = 0;
  uint8_t type = 0;
  uint32_t callId = 0;
};

Header ReadFrame(asio::ip::tcp::socket& socket) {
  std::array<uint8_t, 9> raw{};
  asio::read(socket, asio::buffer(raw));
  Header header;
  std::memcpy(&header.length, raw.data(), 4);  // little-endian hosts only, as the test machines are
  header.type = raw[4];
  std::memcpy(&header.callId, raw.data() + 5, 4);
  std::vector<uint8_t> payload(header.length);
  asio::read(socket, asio::buffer(payload));
  return header;
}

// Shakes hands properly for component TEST and module "m", waits for `requests` requests, then
// answers the last one with a reply header that claims `claimedLength` bytes and sends none.
void ServeOnce(asio::ip::tcp::acceptor& acceptor, int requests, uint32_t claimedLength) {
  asio::ip::tcp::socket socket(acceptor.get_executor());
  acceptor.accept(socket);
  ReadFrame(socket);  // hello
  std::vector<uint8_t> welcome;
  PutU32(welcome, 1);
  PutText(welcome, "TEST");
  PutU32(welcome, 1);
  PutText(welcome, "m");
  welcome.push_back(1);
  PutText(welcome, "");
  asio::write(socket, asio::buffer(Frame(2, 0, welcome, static_cast<uint32_t>(welcome.size()))));
  Header last;
  for (int i = 0; i < requests; ++i) {
    last = ReadFrame(socket);
  }
  asio::write(socket, asio::buffer(Frame(5, last.callId, {}, claimedLength)));
  // The socket stays open until the client has given up on its own.
  std::array<uint8_t, 64> sink{};
  asio::error_code error;
  while (!error) {
    socket.read_some(asio::buffer(sink), error);
  }
}

class HostileServer : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    ipc2::Settings settings;
    settings.maxFrameBytes = int64_t{4} * 1024 * 1024 * 1024;  // larger than any stream can hold
    ipc2::SetSettings(settings);
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    endpoint = "tcp:127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  void TearDown() override { ipc2::SetSettings(ipc2::Settings{}); }

  asio::io_context context;
  asio::ip::tcp::acceptor acceptor{context};
  std::string endpoint;
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
};

TEST_P(HostileServer, ReplyTooLargeForAnyStreamLosesTheConnectionForEveryCaller) {
  constexpr int kCallers = 3;
  std::thread server([&] { ServeOnce(acceptor, kCallers, GetParam()); });
  auto connection = client->ConnectImpl("TEST", endpoint, {"m"});
  std::vector<std::thread> callers;
  std::atomic<int> replies{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto request = connection->Allocate(5);
      ipc2::IntMarshaller::Encode(request, 0, connection);
      ipc2::ByteMarshaller::Encode(request, 'x', connection);
      if (connection->Send(std::move(request), true)) {
        ++replies;
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(replies, 0);
  EXPECT_FALSE(connection->IsConnected());
  connection.reset();  // closes the socket: the server's read ends
  server.join();
}

// Just past the largest stream, and the largest length a header can claim.
INSTANTIATE_TEST_SUITE_P(Lengths, HostileServer, ::testing::Values(0x80000000u, 0xFFFFFFFFu));

}  // namespace
