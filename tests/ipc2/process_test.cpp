// SPDX-License-Identifier: MIT
// Server and client in separate processes over Unix sockets (POSIX only: the cases check socket
// files, folder modes and peer user ids).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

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

// A server killed while its client makes no call: the connection's loss callbacks run once each,
// on a runtime thread, with the reason, and a call afterwards fails with the same reason.
TEST_F(Processes, KillingTheServerBetweenCallsTellsTheLossCallbacksOnceAndWhy) {
  auto server = EchoPeer("server", component, endpoint);
  ASSERT_EQ(server->ReadLine(), "ready") << server->Errors();
  auto connector = std::make_shared<ipc2::Connector>();
  auto connection = connector->ConnectImpl(component, "", {"echo"});
  ASSERT_NE(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
  std::mutex mutex;
  std::vector<std::string> reasons;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 2; ++i) {
    connection->OnLost([&](const std::string& reason) {
      std::lock_guard lock(mutex);
      reasons.push_back(reason);
      threads.push_back(std::this_thread::get_id());
    });
  }
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return reasons.size();
  };
  ASSERT_NE(connection->Send(MakeRequest(*connection, 0, 'E', "y"), true), nullptr);
  server->Kill();
  ASSERT_TRUE(WaitFor([&] { return seen() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second run would show here
  std::lock_guard lock(mutex);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"the server closed the connection", "the server closed the connection"}));
  for (const std::thread::id thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->LostReason(), "the server closed the connection");
  try {
    connection->Call(MakeRequest(*connection, 0, 'E', "z"));
    ADD_FAILURE() << "a call on a lost connection returned";
  } catch (const ipc2::CallError& error) {
    EXPECT_EQ(std::string(error.what()),
              "the connection to " + endpoint + " was lost: the server closed the connection");
  }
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

// A client checks the folder of the default socket as a server does: /tmp/ipc2-<uid> is anyone's to
// create first, and a listener there would otherwise receive every call (the client once sent them).
TEST_F(Processes, ClientRefusesADefaultSocketFolderThatIsNotPrivate) {
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    const char* reason;
  };
  const Case cases[] = {
      {"writable by all", 0777, false, "it is writable by other users"},
      {"writable by the group", 0770, false, "it is writable by other users"},
      {"another user's", 0700, true, "it belongs to user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && geteuid() != 0) {
      std::printf("skipping \"%s\": giving a folder to another user needs root\n", c.name);
      continue;
    }
    const fs::path runtimeDir = dir / "runtime";
    fs::create_directory(runtimeDir);
    ASSERT_EQ(chmod(runtimeDir.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(runtimeDir.c_str(), 65534, 65534), 0);
    }
    // A listener of this user in the folder, as a squatter's would be.
    const std::string defaultEndpoint = "unix:" + (runtimeDir / (component + ".sock")).string();
    auto squatter = EchoPeer("server", component, defaultEndpoint);
    ASSERT_EQ(squatter->ReadLine(), "ready") << squatter->Errors();
    setenv("IPC2_RUNTIME_DIR", runtimeDir.c_str(), 1);
    ipc2::SetEndpoint(component, "");
    auto connector = std::make_shared<ipc2::Connector>();
    try {
      connector->ConnectImpl(component, "", {"echo"});
      ADD_FAILURE() << "connected through an unsafe folder";
    } catch (const ipc2::ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr("refusing to connect to " + defaultEndpoint + ": the socket folder " +
                                      runtimeDir.string() + " is not safe: " + c.reason));
    }
    unsetenv("IPC2_RUNTIME_DIR");
    ipc2::SetEndpoint(component, endpoint);
    squatter->Kill();
    fs::remove_all(runtimeDir);
  }
}

// A client checks who serves it before it sends anything: a listener of another user is refused.
TEST_F(Processes, ClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run a server as another user";
  }
  // A folder the other user can make its socket in.
  const fs::path open = dir / "open";
  fs::create_directory(open);
  chmod(dir.c_str(), 0711);
  chmod(open.c_str(), 0777);
  const std::string squatEndpoint = "unix:" + (open / "squat.sock").string();
  auto squatter = EchoPeer("server", component, squatEndpoint,
                           {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  const std::string line = squatter->ReadLine().value_or("");
  if (line != "ready") {
    GTEST_SKIP() << "the test peer cannot run as nobody from " << IPC2_ECHO_PEER
                 << " (a folder on its path is closed to other users?): " << line << " " << squatter->Errors();
  }
  auto connector = std::make_shared<ipc2::Connector>();
  try {
    connector->ConnectImpl(component, squatEndpoint, {"echo"});
    ADD_FAILURE() << "connected to a server of another user";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("refusing to connect to " + squatEndpoint +
                                    ": the server runs as user id 65534, neither this user (0) nor root"));
  }
}

// Every socket of the runtime is close-on-exec: a child started by a server process holds none of
// them, so the server can register again on its port at once (a child used to keep it).
TEST_F(Processes, ChildProcessesInheritNoSocketAndTheServerRegistersAgainAtOnce) {
  // A port of our own for the whole test: a socket bound to it (never listening) keeps the other
  // programs' outgoing connections off it between the two registrations, which share it.
  const int placeholder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(placeholder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(placeholder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(placeholder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string tcpEndpoint = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ipc2::SetEndpoint(component, tcpEndpoint);
  echo::EchoServer server;
  server.Register(component);
  auto connector = std::make_shared<ipc2::Connector>();
  auto connection = connector->ConnectImpl(component, "", {"echo"});
  ASSERT_NE(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);

  Process child({.program = "/bin/sleep", .arguments = {"600"}});
  std::vector<std::string> sockets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child.Id()) + "/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.rfind("socket:", 0) == 0) {
      sockets.push_back(entry.path().filename().string() + " -> " + target);
    }
  }
  EXPECT_THAT(sockets, ::testing::IsEmpty());

  server.connector->UnregisterServerImpl();
  echo::EchoServer again;
  ASSERT_NO_THROW(again.Register(component));
  auto fresh = connector->ConnectImpl(component, "", {"echo"});
  EXPECT_NE(fresh->Send(MakeRequest(*fresh, 0, 'E', "y"), true), nullptr);
  again.connector->UnregisterServerImpl();
  close(placeholder);
}

namespace {

// The echo server with the soft descriptor limit at 64, set by a shell in the child before it
// becomes the server.
testsupport::Command LimitedEchoServer(const std::string& component, const std::string& endpoint,
                                       std::map<std::string, std::string> environment) {
  return {.program = "/bin/sh",
          .arguments = {"-c", "ulimit -n 64 && exec \"$0\" server \"$1\" \"$2\"", IPC2_ECHO_PEER, component, endpoint},
          .environment = std::move(environment)};
}

}  // namespace

namespace {

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A raw connection to a Unix socket that never shakes hands.
int RawConnect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// With the descriptor limit at 64, the default connection limit leaves a reserve below it: clients
// over it are told the server is full (they used to hang while accept failed), and a flood of them
// writes a record a second, each with the count of those left out.
TEST_F(Processes, ConnectionLimitByDefaultFitsTheDescriptorLimitAndRefusalsAreRateLimited) {
  Process server(LimitedEchoServer(component, endpoint, {}));
  ASSERT_EQ(server.ReadLine(), "ready") << server.Errors();
  const fs::path errors = server.ErrorPath();
  auto connector = std::make_shared<ipc2::Connector>();
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> connections;
  std::string refusal;
  while (refusal.empty() && connections.size() < 100) {
    try {
      connections.push_back(connector->ConnectImpl(component, "", {"echo"}));
    } catch (const ipc2::ConnectError& e) {
      refusal = e.what();
    }
  }
  EXPECT_THAT(refusal, HasSubstr("server refused: the server is full (48 connections)"));
  EXPECT_EQ(connections.size(), 48u);
  EXPECT_THAT(testsupport::ReadFile(errors),
              HasSubstr("the descriptor limit is 64 (hard limit 64), too low for 10000 connections: serving at most 48"));
  int refused = 1;
  ASSERT_TRUE(WaitFor([&] {
    try {
      connector->ConnectImpl(component, "", {"echo"});
    } catch (const ipc2::ConnectError&) {
      ++refused;
    }
    return testsupport::ReadFile(errors).find("more such records left out") != std::string::npos;
  }));
  // Taking every waiting connection ends with "nothing more waits", which is no fault.
  EXPECT_EQ(CountOf(testsupport::ReadFile(errors), "cannot accept"), 0);
  const int records = CountOf(testsupport::ReadFile(errors), "the server is full");
  EXPECT_LE(records, 3) << refused << " refusals";
  EXPECT_GT(refused, records);
  for (auto& connection : connections) {
    EXPECT_NE(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
  }
}

// The default cap of 10,000 connections needs more descriptors than a shell's soft limit of 1,024
// (or the 64 here): the server raises its soft limit as far as the cap needs and the hard limit
// allows, and takes more clients than the soft limit it started with.
TEST_F(Processes, SoftDescriptorLimitIsRaisedAsFarAsTheConnectionCapNeeds) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 200) {
    GTEST_SKIP() << "the hard descriptor limit (" << own.rlim_max << ") leaves no room to raise a soft one";
  }
  Process server({.program = "/bin/sh",
                  .arguments = {"-c", "ulimit -Sn 64 && exec \"$0\" server \"$1\" \"$2\"", IPC2_ECHO_PEER, component,
                                endpoint}});
  ASSERT_EQ(server.ReadLine(), "ready") << server.Errors();
  std::string soft;
  for (std::istringstream limits(testsupport::ReadFile("/proc/" + std::to_string(server.Id()) + "/limits"));;) {
    std::string line;
    if (!std::getline(limits, line)) break;
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(26)) >> soft;
  }
  const uint64_t wanted = 10000 + 64;
  const uint64_t expected = own.rlim_max == RLIM_INFINITY ? wanted : std::min<uint64_t>(wanted, own.rlim_max);
  EXPECT_EQ(soft, std::to_string(expected));
  // More clients than the 64 descriptors the server started with.
  rlimit raised = own;
  raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 1024));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  auto connector = std::make_shared<ipc2::Connector>();
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> connections;
  for (int i = 0; i < 100; ++i) {
    ASSERT_NO_THROW(connections.push_back(connector->ConnectImpl(component, "", {"echo"}))) << i;
  }
  for (auto& connection : connections) {
    EXPECT_NE(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
  }
}

// With the connection limit set above the descriptor limit, accept fails for want of descriptors:
// the server waits longer between tries and writes a record a second instead of one per try (it
// once wrote 218 MB in 7 s), and serves again once descriptors are free.
TEST_F(Processes, AcceptFailingForWantOfDescriptorsBacksOffAndRecovers) {
#if defined(IPC2_PEER_HAS_UBSAN)
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check opens a pipe to probe memory and reports a false fault "
                  "in a process without descriptors; the ThreadSanitizer build runs this test";
#endif
  Process server(LimitedEchoServer(component, endpoint, {{"IPC2_MAX_CONNECTIONS", "1000"}}));
  ASSERT_EQ(server.ReadLine(), "ready") << server.Errors();
  const fs::path errors = server.ErrorPath();
  const std::string path = endpoint.substr(5);
  std::vector<int> raw;
  for (int i = 0; i < 100; ++i) {
    const int fd = RawConnect(path);
    ASSERT_GE(fd, 0);
    raw.push_back(fd);
  }
  ASSERT_TRUE(
      WaitFor([&] { return testsupport::ReadFile(errors).find("more such records left out") != std::string::npos; }));
  EXPECT_LE(CountOf(testsupport::ReadFile(errors), "cannot accept"), 3);
  for (int fd : raw) close(fd);
  auto connector = std::make_shared<ipc2::Connector>();
  std::shared_ptr<ipc2::ConnectionHandler> connection;
  EXPECT_TRUE(WaitFor([&] {
    try {
      connection = connector->ConnectImpl(component, "", {"echo"});
      return true;
    } catch (const ipc2::ConnectError&) {
      return false;
    }
  }));
  ASSERT_NE(connection, nullptr);
  EXPECT_NE(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
}

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A frame header as the wire format gives it: length, type, call id.
std::vector<uint8_t> FrameHeader(uint32_t length, uint8_t type, uint32_t callId) {
  std::vector<uint8_t> out;
  PutU32(out, length);
  out.push_back(type);
  PutU32(out, callId);
  return out;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A raw connection that has shaken hands by hand (Hello for the echo module, Welcome read).
int HandshakenRawConnect(const std::string& path, const std::string& component) {
  const int fd = RawConnect(path);
  std::vector<uint8_t> hello{'I', 'P', 'C', '2'};
  PutU32(hello, 1);
  PutU32(hello, static_cast<uint32_t>(component.size()));
  hello.insert(hello.end(), component.begin(), component.end());
  PutU32(hello, 1);
  PutU32(hello, 4);
  hello.insert(hello.end(), {'e', 'c', 'h', 'o'});
  std::vector<uint8_t> frame = FrameHeader(static_cast<uint32_t>(hello.size()), 1, 0);
  frame.insert(frame.end(), hello.begin(), hello.end());
  if (fd < 0 || !SendAll(fd, frame)) return -1;
  uint8_t header[9];
  if (recv(fd, header, sizeof(header), MSG_WAITALL) != 9 || header[4] != 2) return -1;
  std::vector<uint8_t> welcome(header[0] | header[1] << 8 | header[2] << 16 | header[3] << 24);
  if (recv(fd, welcome.data(), welcome.size(), MSG_WAITALL) != static_cast<ssize_t>(welcome.size())) return -1;
  return fd;
}

// The resident memory of a process, from /proc.
int64_t ResidentBytes(int64_t pid) {
  const std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 6)) * 1024;
}

}  // namespace

// Peers that start large frames and never finish them hold no more than the server's budget (they
// once held 16 MiB each for ever), are closed when the frame deadline passes, and a client with
// ordinary calls is served meanwhile.
TEST_F(Processes, UnfinishedFramesHoldAtMostTheBudgetUntilTheirDeadline) {
  constexpr uint32_t kClaimed = 16 << 20;
  constexpr size_t kSent = 8 << 20;
  constexpr int kPeers = 24;
  Process server({.program = IPC2_ECHO_PEER,
                  .arguments = {"server", component, endpoint},
                  .environment = {{"IPC2_MAX_FRAME_BYTES", "16777216"},
                                  {"IPC2_MAX_PENDING_BYTES", "33554432"},
                                  {"IPC2_FRAME_TIMEOUT_MS", "15000"}}});
  ASSERT_EQ(server.ReadLine(), "ready") << server.Errors();
  const fs::path errors = server.ErrorPath();
  const std::string path = endpoint.substr(5);
  const int64_t before = ResidentBytes(server.Id());

  std::vector<int> peers;
  std::vector<size_t> sent(kPeers, 0);
  const std::vector<uint8_t> chunk(256 * 1024, 'x');
  for (int i = 0; i < kPeers; ++i) {
    const int fd = HandshakenRawConnect(path, component);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, FrameHeader(kClaimed, 4, 1)));
    peers.push_back(fd);
  }
  // Push what each peer's connection takes without blocking until no peer makes progress.
  for (int idle = 0; idle < 200;) {
    bool progress = false;
    for (int i = 0; i < kPeers; ++i) {
      if (sent[i] == kSent) continue;
      const ssize_t n =
          send(peers[i], chunk.data(), std::min(chunk.size(), kSent - sent[i]), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<size_t>(n);
        progress = true;
      }
    }
    idle = progress ? 0 : idle + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int64_t grown = ResidentBytes(server.Id()) - before;
  // 24 unbounded frames would hold 192 MiB; the budget admits two of them (16 MiB claimed each).
  EXPECT_LT(grown, 64 << 20) << "the server grew by " << grown << " bytes";

  auto connector = std::make_shared<ipc2::Connector>();
  auto client = connector->ConnectImpl(component, "", {"echo"});
  auto reply = client->Send(MakeRequest(*client, 0, 'E', "served meanwhile"), true);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(echo::Text(reply), "served meanwhile");

  // When the deadline passes, the unfinished frames are closed: admitted or waiting for the budget.
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = testsupport::ReadFile(errors);
    return text.find("did not arrive whole within 15000 ms") != std::string::npos &&
           text.find("did not fit the server's budget of 33554432 bytes") != std::string::npos;
  }));
  for (int fd : peers) {
    char byte = 0;
    EXPECT_LE(recv(fd, &byte, 1, 0), 0);  // the end, or a reset: the server left bytes unread
    close(fd);
  }
}
