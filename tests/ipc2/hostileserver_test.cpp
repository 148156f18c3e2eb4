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
#include "scriptedserver.h"

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

// Waits for `requests` requests, then answers the last one with a reply header that claims
// `claimedLength` bytes and sends none.
void ServeOnce(asio::ip::tcp::acceptor& acceptor, int requests, uint32_t claimedLength) {
  auto socket = scripted::AcceptAndWelcome(acceptor);
  scripted::ReadFrame last;
  for (int i = 0; i < requests; ++i) {
    last = scripted::Read(socket);
  }
  asio::write(socket, asio::buffer(scripted::Frame(5, last.callId, {}, claimedLength)));
  // The socket stays open until the client has given up on its own.
  scripted::DrainUntilClosed(socket);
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
