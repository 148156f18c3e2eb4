// SPDX-License-Identifier: MIT
// A server or a client in another process (the echo peer) over each transport of the system: the
// local one (Unix socket or named pipe) and TCP, on POSIX and under Windows. A peer process that dies
// ends the connection for every call waiting on it and releases what was served to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "childprocess.h"
#include "echostub.h"
#include "ipc2/ipc2.h"
#include "testsupport.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace fs = std::filesystem;
using echo::MakeRequest;
using echo::ServedObject;
using testsupport::Process;
using testsupport::WaitFor;

namespace {

// Runs each peer-death test once over a local transport and once over TCP. SetUp derives a
// component name and an endpoint from the test parameter, and EchoPeer passes both to a child
// process as arguments. The child reports progress as lines of output, and a test reads these
// before it acts, so the kill comes after the peer is up. One test kills a serving child while
// calls wait on it, the other a client child that holds served objects.
enum class Transport { Local, Tcp };

class PeerProcess : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The random part separates test processes running at the same time, the counter the tests
    // within one process.
    component = "PEERPROC" + std::to_string(random() % 1000000) + "_" + std::to_string(++counter);
    if (GetParam() == Transport::Tcp) {
      // Port 0 lets the system pick a free port, so the tests connect to the endpoint the server
      // reports, not to this string.
      endpoint = "tcp:127.0.0.1:0";
      return;
    }
#if defined(_WIN32)
    endpoint = "pipe:ipc2-peerprocess-" + component;
#else
    dir = fs::temp_directory_path() / ("ipc2peerproc-" + component);
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    endpoint = "unix:" + (dir / "echo.sock").string();
#endif
  }

  void TearDown() override {
    ipc2::SetEndpoint(component, "");
    // Empty for TCP and under Windows, where SetUp makes no directory.
    if (!dir.empty()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }

  std::unique_ptr<Process> EchoPeer(const std::string& mode, const std::string& at) {
    return std::make_unique<Process>(testsupport::Command{IPC2_ECHO_PEER, {mode, component, at}});
  }

  std::string component;
  fs::path dir;
  std::string endpoint;
};

TEST_P(PeerProcess, KillingTheServerWakesEveryWaitingCallerWithAnEmptyReply) {
  auto server = EchoPeer("server", endpoint);
  ASSERT_EQ(server->ReadLine(), "ready") << server->Errors();
  const auto taken = server->ReadLine();
  ASSERT_TRUE(taken.has_value()) << server->Errors();
  auto connector = std::make_shared<ipc2::Connector>();
  auto connection = connector->ConnectImpl(component, *taken, {"echo"});
  std::string body(4, '\0');
  const int32_t ms = 600000;
  std::memcpy(body.data(), &ms, 4);
  std::atomic<int> started{0};
  std::atomic<int> empty{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto request = MakeRequest(*connection, 0, 'S', body);
      // Counted just before Send, so at the kill some callers may not be waiting yet; they too
      // must get a null reply.
      ++started;
      if (!connection->Send(request, true)) {
        ++empty;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return started == 8; }));
  server->Kill();
  // A caller that is never woken hangs the test here instead of failing an expectation.
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(empty, 8);
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
  EXPECT_THROW(connector->ConnectImpl(component, *taken, {"echo"}), ipc2::ConnectError);
}

TEST_P(PeerProcess, KillingAClientReleasesTheObjectsServedToIt) {
  ipc2::SetEndpoint(component, endpoint);
  echo::EchoServer server;
  server.Register(component);
  // Taken before the client starts, so that only its objects count as the difference.
  const int before = ServedObject::Alive();
  {
    auto client = EchoPeer("client", server.connector->ListeningEndpoint());
    ASSERT_EQ(client->ReadLine(), "ready") << client->Errors();
    EXPECT_EQ(ServedObject::Alive(), before + 3);
  }  // killed here
  // The server learns of the death asynchronously, so the count is polled.
  EXPECT_TRUE(WaitFor([&] { return ServedObject::Alive() == before; }));
  server.connector->UnregisterServerImpl();
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerProcess, ::testing::Values(Transport::Local, Transport::Tcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return std::string(info.param == Transport::Local ? "Local" : "Tcp");
                         });

}  // namespace
