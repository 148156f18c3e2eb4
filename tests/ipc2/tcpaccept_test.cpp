// SPDX-License-Identifier: MIT
// Windows TCP accepts: the accepted socket is not inheritable from the moment it exists (a child
// process started meanwhile by any thread would otherwise hold the connection and the server's
// port), it knows its peer and carries bytes both ways, and an accept still pending when the
// listener closes ends with an error instead of hanging the listener's context.
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "transport/tcpaccept_windows.h"

namespace detail = zyk::proglibs::ipc2::detail;

namespace {

bool Inheritable(asio::ip::tcp::socket& socket) {
  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), &flags));
  return (flags & HANDLE_FLAG_INHERIT) != 0;
}

class TcpAccept : public ::testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
  }

  // One AsyncAcceptPrivate, run on the listener's context until its handler was called.
  struct Outcome {
    asio::error_code error;
    std::optional<asio::ip::tcp::socket> socket;
  };
  Outcome AcceptOne(const std::function<void()>& meanwhile) {
    Outcome outcome;
    bool called = false;
    detail::AsyncAcceptPrivate(acceptor_, asio::ip::tcp::v4(), peerContext_,
                               [&](const asio::error_code& error, asio::ip::tcp::socket socket) {
                                 called = true;
                                 outcome.error = error;
                                 outcome.socket.emplace(std::move(socket));
                               });
    meanwhile();
    listenerContext_.restart();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!called && std::chrono::steady_clock::now() < giveUp) {
      listenerContext_.run_one_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(called) << "the accept's handler was not called";
    return outcome;
  }

  asio::io_context listenerContext_;
  asio::io_context peerContext_;
  asio::ip::tcp::acceptor acceptor_{listenerContext_};
};

TEST_F(TcpAccept, AcceptedSocketsAreNotInheritableKnowTheirPeerAndCarryBytes) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round));
    asio::ip::tcp::socket client(peerContext_);
    Outcome accepted = AcceptOne([&] { client.connect(acceptor_.local_endpoint()); });
    ASSERT_FALSE(accepted.error) << accepted.error.message();
    ASSERT_TRUE(accepted.socket && accepted.socket->is_open());
    asio::ip::tcp::socket& server = *accepted.socket;
    EXPECT_FALSE(Inheritable(server));
    // The accept context was updated: the socket's own addresses can be asked for.
    EXPECT_EQ(server.remote_endpoint(), client.local_endpoint());
    EXPECT_EQ(server.local_endpoint(), acceptor_.local_endpoint());

    const std::string hello = "hello " + std::to_string(round);
    asio::write(client, asio::buffer(hello));
    std::array<char, 64> received{};
    asio::read(server, asio::buffer(received.data(), hello.size()));
    EXPECT_EQ(std::string(received.data(), hello.size()), hello);
    asio::write(server, asio::buffer("ok", 2));
    asio::read(client, asio::buffer(received.data(), 2));
    EXPECT_EQ(std::string(received.data(), 2), "ok");
  }
}

// What the test above guards against: a socket Asio's own accept makes is inheritable.
TEST_F(TcpAccept, AsiosOwnAcceptMakesInheritableSockets) {
  asio::ip::tcp::socket client(peerContext_);
  client.connect(acceptor_.local_endpoint());
  asio::ip::tcp::socket server = acceptor_.accept();
  EXPECT_TRUE(Inheritable(server));
}

TEST_F(TcpAccept, AnAcceptPendingWhenTheListenerClosesEndsWithAnError) {
  Outcome outcome = AcceptOne([&] { asio::post(listenerContext_, [&] { acceptor_.close(); }); });
  EXPECT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.socket && outcome.socket->is_open());
  // Nothing is left pending on the listener's context.
  listenerContext_.restart();
  EXPECT_EQ(listenerContext_.run_for(std::chrono::milliseconds(200)), 0U);
}

}  // namespace
