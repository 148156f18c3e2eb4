// SPDX-License-Identifier: MIT
// Server and client in separate processes over Unix sockets (POSIX only: the cases check socket
// files, folder modes and peer user ids).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "childprocess.h"
#include "echostub.h"
#include "ipc2/ipc2.h"
#include "testsupport.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace fs = std::filesystem;
using echo::MakeRequest;
using echo::ServedObject;
using ::testing::HasSubstr;

using testsupport::Process;
using testsupport::WaitFor;

namespace {

// The echo peer in `mode` ("server" or "client") for the component on the endpoint, started through
// `launcher` (a program and its arguments) when one is given.
std::unique_ptr<Process> EchoPeer(const std::string& mode, const std::string& component, const std::string& endpoint,
                                  std::vector<std::string> launcher = {}) {
  std::vector<std::string> line = std::move(launcher);
  line.insert(line.end(), {IPC2_ECHO_PEER, mode, component, endpoint});
  const std::string program = line.front();
  line.erase(line.begin());
  return std::make_unique<Process>(testsupport::Command{program, line});
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    component = "PROC" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    dir = fs::temp_directory_path() / ("ipc2proc-" + component);
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    endpoint = "unix:" + (dir / "echo.sock").string();
    ipc2::SetEndpoint(component, endpoint);
  }
  void TearDown() override {
    ipc2::SetEndpoint(component, "");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string component;
  fs::path dir;
  std::string endpoint;
};

}  // namespace

TEST_F(Processes, KillingTheServerWakesEveryWaitingCaller) {
  auto server = EchoPeer("server", component, endpoint);
  ASSERT_EQ(server->ReadLine(), "ready") << server->Errors();
  auto connector = std::make_shared<ipc2::Connector>();
  auto connection = connector->ConnectImpl(component, "", {"echo"});
  std::string body(4, '\0');
  const int32_t ms = 600000;
  std::memcpy(body.data(), &ms, 4);
  std::atomic<int> started{0};
  std::atomic<int> empty{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto request = MakeRequest(*connection, 0, 'S', body);
      ++started;
      if (!connection->Send(request, true)) {
        ++empty;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return started == 8; }));
  server->Kill();
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(empty, 8);
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
}

TEST_F(Processes, KillingAClientReleasesTheObjectsServedToIt) {
  echo::EchoServer server;
  server.Register(component);
  const int before = ServedObject::Alive();
  {
    auto client = EchoPeer("client", component, endpoint);
    ASSERT_EQ(client->ReadLine(), "ready") << client->Errors();
    EXPECT_EQ(ServedObject::Alive(), before + 3);
  }  // killed here
  EXPECT_TRUE(WaitFor([&] { return ServedObject::Alive() == before; }));
  server.connector->UnregisterServerImpl();
}

// Run from the build tree, the other user's client once failed to start wherever the build tree is
// closed to other users (a home folder of mode 0700): it runs from a copy in the test's folder.
TEST_F(Processes, ClientOfAnotherUserIsRefusedWithTheReason) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  echo::EchoServer server;
  server.Register(component);
  // Let the other user reach the socket, so that the server's own check is what refuses it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  chmod((dir / "echo.sock").c_str(), 0666);
  // The peer and the runtime's libraries, where the other user can read them.
  const fs::path peerDir = dir / "peer";
  fs::create_directory(peerDir);
  for (const fs::path file : {IPC2_ECHO_PEER, IPC2_LIBRARY, DUSTRACE_LIBRARY}) {
    fs::copy_file(file, peerDir / file.filename());
  }
  fs::permissions(peerDir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::replace);
  const std::string peer = (peerDir / fs::path(IPC2_ECHO_PEER).filename()).string();
  const auto asNobody = [&](std::vector<std::string> peerArguments) {
    std::vector<std::string> arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", peer};
    arguments.insert(arguments.end(), peerArguments.begin(), peerArguments.end());
    return std::make_unique<Process>(
        testsupport::Command{"/usr/bin/setpriv", arguments, {{"LD_LIBRARY_PATH", peerDir.string()}}});
  };
  // Without arguments the peer prints its usage and exits with 2, once it can start at all.
  if (const auto status = asNobody({})->Wait(); status != 2) {
    server.connector->UnregisterServerImpl();
    GTEST_SKIP() << "the user nobody cannot run " << peer << " (exit " << status.value_or(-1)
                 << "): the temporary folder " << fs::temp_directory_path()
                 << " must be open to other users and allow programs to run";
  }
  auto client = asNobody({"client", component, endpoint});
  const std::string line = client->ReadLine().value_or("");
  EXPECT_EQ(client->Wait(), 3) << line << client->Errors();
  EXPECT_THAT(line, HasSubstr("server refused: user id"));
  server.connector->UnregisterServerImpl();
}

TEST_F(Processes, ThousandConnectionsAtOnce) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto server = EchoPeer("server", component, endpoint);
  ASSERT_EQ(server->ReadLine(), "ready") << server->Errors();
  auto connector = std::make_shared<ipc2::Connector>();
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> connections;
  for (int i = 0; i < 1000; ++i) {
    connections.push_back(connector->ConnectImpl(component, "", {"echo"}));
  }
  int answered = 0;
  for (auto& connection : connections) {
    auto reply = connection->Send(MakeRequest(*connection, 0, 'E', "x"), true);
    answered += reply && echo::Text(reply) == "x";
  }
  EXPECT_EQ(answered, 1000);
}

TEST_F(Processes, StaleSocketFileIsReplacedAndRemovedOnUnregister) {
  {
    auto server = EchoPeer("server", component, endpoint);
    ASSERT_EQ(server->ReadLine(), "ready") << server->Errors();
  }  // killed: its socket file stays behind
  ASSERT_TRUE(fs::exists(dir / "echo.sock"));
  echo::EchoServer server;
  server.Register(component);
  auto connector = std::make_shared<ipc2::Connector>();
  auto connection = connector->ConnectImpl(component, "", {"echo"});
  EXPECT_NE(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
  server.connector->UnregisterServerImpl();
  EXPECT_FALSE(fs::exists(dir / "echo.sock"));
}

TEST_F(Processes, DefaultSocketFolderIsMadePrivateAndForeignFoldersAreRefused) {
  const fs::path runtimeDir = dir / "runtime";
  setenv("IPC2_RUNTIME_DIR", runtimeDir.c_str(), 1);
  ipc2::SetEndpoint(component, "");
  {
    echo::EchoServer server;
    server.Register(component);
    struct stat status {};
    ASSERT_EQ(stat(runtimeDir.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((runtimeDir / (component + ".sock")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    server.connector->UnregisterServerImpl();
  }
  chmod(runtimeDir.c_str(), 0777);
  echo::EchoServer server;
  try {
    server.Register(component);
    ADD_FAILURE() << "a folder writable by others must be refused";
  } catch (const ipc2::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("writable by other users"));
  }
  unsetenv("IPC2_RUNTIME_DIR");
}
