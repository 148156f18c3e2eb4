// SPDX-License-Identifier: MIT
// The named-pipe transport as a Windows security reviewer and a loaded server see it: whose pipe a
// client trusts (read from the pipe's owner and label before it writes a byte), a name that another
// pipe took, clients below the server's integrity level, many clients connecting at once, and a
// listener whose steps fail, idle connections that hold no thread. Wine runs every process as one user at one level and stores owners and
// labels as given, so a pipe "of another user" here is one made with that user as its owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
// windows.h first: sddl.h and aclapi.h need its types.
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "echostub.h"
#include "ipc2/ipc2.h"
#include "tracecapture.h"
#include "base/workerpool.h"
#include "transport/endpoint.h"
#include "transport/peeridentity.h"
#include "transport/pipes.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace detail = zyk::proglibs::ipc2::detail;
using ::testing::HasSubstr;

namespace {

const std::string kStranger = "S-1-5-21-1111111111-2222222222-3333333333-1001";

std::string UniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(++counter) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

bool Traced(const testsupport::TraceCapture& traces, const std::string& part) {
  for (const auto& record : traces.All()) {
    if (record.component == "IPC2" && record.message.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The threads of this process.
size_t ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot list the threads: " << GetLastError();
    return 0;
  }
  size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    count += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  }
  CloseHandle(snapshot);
  return count;
}

// No worker of the pool has a task: every connection is parked (or gone).
bool NoWorkerBusy() {
  auto& pool = detail::WorkerPool::Shared();
  return pool.Workers() == pool.Idle();
}

// A pipe someone else made under a name: its owner and label are whatever its SDDL says. It takes one
// client and counts the bytes that client writes until the client closes.
class ForeignPipe {
 public:
  ForeignPipe(const std::string& name, const std::string& sddl) : path_("\\\\.\\pipe\\" + name) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    pipe_ = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
    LocalFree(descriptor);
    EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
  }
  ~ForeignPipe() {
    if (reader_.joinable()) {
      if (!connected_) {
        // A client of its own ends the reader's wait.
        CloseHandle(CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      }
      reader_.join();
    }
    CloseHandle(pipe_);
  }

  // Takes the next client on another thread and counts what it writes.
  void TakeOneClient() {
    reader_ = std::thread([this] {
      // A client that came and went already leaves ERROR_NO_DATA: it wrote nothing that is left.
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        connected_ = true;
        ended_ = GetLastError() == ERROR_NO_DATA;
        return;
      }
      connected_ = true;
      char buffer[256];
      DWORD read = 0;
      while (ReadFile(pipe_, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        received_ += read;
      }
      ended_ = true;
    });
  }

  bool Connected() const { return connected_; }
  // True once the client closed its end.
  bool Ended() const { return ended_; }
  size_t Received() const { return received_; }

 private:
  const std::string path_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread reader_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> received_{0};
};

std::string Sddl(const std::string& owner, const std::string& level) {
  return "O:" + owner + "D:P(A;;GA;;;WD)S:(ML;;NW;;;" + level + ")";
}

// Levels as SIDs for a pipe's label.
std::string LevelSid(uint32_t level) { return "S-1-16-" + std::to_string(level); }

TEST(PipeOwner, AClientWritesNotOneByteToAPipeOfAnotherUserOrOfALowerLevel) {
  const uint32_t own = detail::CurrentIntegrity().value();
  ASSERT_GT(own, 0u);
  const std::string self = detail::CurrentUserSid();
  const struct {
    const char* name;
    std::string owner;
    uint32_t level;
    const char* because;
  } cases[] = {
      {"another user's pipe under this user's default name", kStranger, own, "the server runs as user "},
      {"this user's pipe, made below this process's level", self, own - 0x1000, "below this process's"},
      {"the Administrators group's pipe", "BA", own, "the server runs as user S-1-5-32-544"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string component = UniqueName("SQUAT");
    // The default name, as a stranger who came first would take it.
    const std::string endpoint = ipc2::ResolveEndpoint(component);
    ASSERT_EQ(endpoint.rfind("pipe:", 0), 0u);
    ForeignPipe squatter(endpoint.substr(5), Sddl(c.owner, LevelSid(c.level)));
    squatter.TakeOneClient();
    testsupport::TraceCapture traces;
    auto client = std::make_shared<ipc2::Connector>();
    try {
      client->ConnectImpl(component, "", {"echo"});
      FAIL() << "the client must refuse the pipe";
    } catch (const ipc2::ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr("refusing to connect to " + endpoint + ": "));
      EXPECT_THAT(e.what(), HasSubstr(c.because));
    }
    EXPECT_TRUE(Traced(traces, "refused the server at " + endpoint));
    ASSERT_TRUE(WaitFor([&] { return squatter.Ended(); })) << "the client opened the pipe and closed it";
    EXPECT_EQ(squatter.Received(), 0u) << "not one byte reaches a pipe the client does not trust";
  }
}

TEST(PipeOwner, AServerWritesItsUserAndLevelIntoThePipeAndTheClientAcceptsThem) {
  const std::string component = UniqueName("OWNED");
  ipc2::SetEndpoint(component, "pipe:" + UniqueName("ipc2owned"));
  echo::EchoServer server;
  server.Register(component);
  const std::string endpoint = server.connector->ListeningEndpoint();
  const std::string path = "\\\\.\\pipe\\" + endpoint.substr(5);
  // A plain client reads the pipe's owner and label, as the runtime's client does.
  HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  PSID owner = nullptr;
  PACL labels = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, &labels, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  char* text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidA(owner, &text));
  EXPECT_EQ(std::string(text), detail::CurrentUserSid());
  LocalFree(text);
  ASSERT_NE(labels, nullptr);
  ASSERT_EQ(labels->AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(labels, 0, &ace));
  ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  auto* label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Mask, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
  PSID level = &label->SidStart;
  EXPECT_EQ(*GetSidSubAuthority(level, *GetSidSubAuthorityCount(level) - 1), detail::CurrentIntegrity().value());
  LocalFree(descriptor);
  CloseHandle(pipe);
  auto client = std::make_shared<ipc2::Connector>();
  auto connection = client->ConnectImpl(component, endpoint, {"echo"});
  auto reply = connection->Send(echo::MakeRequest(*connection, 0, 'E', "own"), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(echo::Text(reply), "own");
  server.connector->UnregisterServerImpl();
  ipc2::SetEndpoint(component, "");
}

TEST(PipeOwner, AServerDoesNotJoinAPipeThatAnotherUserMadeUnderItsName) {
  // The name lapsed (the last instance of the former registration closed) and a stranger took it:
  // registering there must fail rather than add an instance to the stranger's pipe.
  const std::string component = UniqueName("LAPSED");
  const std::string name = UniqueName("ipc2lapsed");
  ipc2::SetEndpoint(component, "pipe:" + name);
  {
    echo::EchoServer first;
    first.Register(component);
    first.connector->UnregisterServerImpl();
  }
  ForeignPipe stranger(name, Sddl(kStranger, LevelSid(detail::CurrentIntegrity().value())));
  echo::EchoServer again;
  try {
    again.Register(component);
    FAIL() << "the server must not listen on another user's pipe";
  } catch (const ipc2::ProtocolError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot listen on pipe:" + name));
    EXPECT_THAT(e.what(), HasSubstr("belongs to user " + kStranger));
  }
  ipc2::SetEndpoint(component, "");
}

// A server and its clients in one process over a pipe of their own.
class PipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    component = UniqueName("PIPES");
    ipc2::SetEndpoint(component, "pipe:" + UniqueName("ipc2pipes"));
  }

  void TearDown() override {
    detail::SetPipeListenerHookForTesting(nullptr);
    detail::SetPeerIntegritySeenForTesting(detail::PeerSide::Server, std::nullopt);
    detail::SetPeerIntegritySeenForTesting(detail::PeerSide::Client, std::nullopt);
    ipc2::SetSettings(saved);
    server.connector->UnregisterServerImpl();
    ipc2::SetEndpoint(component, "");
  }

  void Register() {
    server.Register(component);
    endpoint = server.connector->ListeningEndpoint();
  }

  std::shared_ptr<ipc2::ConnectionHandler> Connect() {
    return std::make_shared<ipc2::Connector>()->ConnectImpl(component, endpoint, {"echo"});
  }

  static bool Echoes(ipc2::ConnectionHandler& connection, const std::string& text = "hi") {
    auto reply = connection.Send(echo::MakeRequest(connection, 0, 'E', text), true);
    return reply && echo::Text(reply) == text;
  }

  const ipc2::Settings saved = ipc2::GetSettings();
  std::string component;
  std::string endpoint;
  echo::EchoServer server;
};

TEST_F(PipeServer, AClientBelowTheServersIntegrityLevelIsRefusedUnlessTheServerAdmitsLowerLevels) {
  const uint32_t own = detail::CurrentIntegrity().value();
  for (const bool admitted : {false, true}) {
    SCOPED_TRACE(admitted ? "IPC2_ALLOW_LOWER_INTEGRITY=1" : "by default");
    ipc2::Settings settings = saved;
    settings.allowLowerIntegrity = admitted;
    ipc2::SetSettings(settings);
    server.connector->UnregisterServerImpl();
    Register();
    testsupport::TraceCapture traces;
    detail::SetPeerIntegritySeenForTesting(detail::PeerSide::Server, own - 0x1000);
    if (admitted) {
      EXPECT_TRUE(Echoes(*Connect()));
    } else {
      try {
        Connect();
        FAIL() << "a client of a lower level must be refused";
      } catch (const ipc2::ConnectError& e) {
        EXPECT_THAT(e.what(), HasSubstr("server refused: the client runs at integrity level "));
        EXPECT_THAT(e.what(), HasSubstr("below this server's " + detail::IntegrityText(own)));
      }
      EXPECT_TRUE(Traced(traces, "below this server's"));
    }
    detail::SetPeerIntegritySeenForTesting(detail::PeerSide::Server, std::nullopt);
    EXPECT_TRUE(Echoes(*Connect())) << "a client of the server's own level is served";
  }
}

TEST_F(PipeServer, AClientRefusesAServerWhosePipeIsLabelledBelowItsOwnLevel) {
  Register();
  const uint32_t own = detail::CurrentIntegrity().value();
  detail::SetPeerIntegritySeenForTesting(detail::PeerSide::Client, own - 0x1000);
  try {
    Connect();
    FAIL() << "a server below the client's level must be refused";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("refusing to connect to " + endpoint + ": the server's pipe is labelled"));
  }
  detail::SetPeerIntegritySeenForTesting(detail::PeerSide::Client, own + 0x1000);
  EXPECT_TRUE(Echoes(*Connect())) << "a server above the client's level is trusted";
}

TEST_F(PipeServer, ThousandClientsConnectingAtOnceAreAllServed) {
  // Many waiting instances take the burst, and a client waits for a busy pipe up to the handshake
  // time: here long enough for a slow machine running other tests beside this one (under Wine all
  // of them share one wineserver), since what counts is that every client is served.
  ipc2::Settings settings = saved;
  settings.handshakeTimeoutMs = 120000;
  ipc2::SetSettings(settings);
  Register();
  constexpr int kClients = 1000;
  std::atomic<int> served{0};
  // The clients sleep until all of them are ready (spinning threads would starve the server).
  std::latch start(kClients + 1);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        auto connection = Connect();
        if (Echoes(*connection, std::to_string(i))) {
          ++served;
        } else {
          failures[i] = "no echo";
        }
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  start.arrive_and_wait();
  for (auto& client : clients) {
    client.join();
  }
  int shown = 0;
  for (const auto& failure : failures) {
    if (!failure.empty() && shown++ < 5) {
      ADD_FAILURE() << failure;
    }
  }
  EXPECT_EQ(served, kClients);
}

TEST_F(PipeServer, AClientOfABusyPipeWaitsUpToTheHandshakeTimeAndSaysTheServerIsBusy) {
  // Every instance taken by clients that never write, and the listener held from making more.
  std::atomic<bool> hold{true};
  detail::SetPipeListenerHookForTesting([&](const std::string& step) {
    while (step == "accept" && hold) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Register();
  const std::string path = "\\\\.\\pipe\\" + endpoint.substr(5);
  std::vector<HANDLE> taken;
  for (;;) {
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
      break;
    }
    taken.push_back(pipe);
    ASSERT_LT(taken.size(), 64u);
  }
  ipc2::Settings settings = saved;
  settings.handshakeTimeoutMs = 300;
  ipc2::SetSettings(settings);
  try {
    Connect();
    FAIL() << "every instance is taken";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot connect to " + endpoint +
                                    ": the server is busy (no instance of its pipe came free within 300 ms)"));
  }
  // Once the listener goes on, the instances come free and a waiting client gets one.
  settings.handshakeTimeoutMs = 20000;
  ipc2::SetSettings(settings);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hold = false;
  });
  EXPECT_TRUE(Echoes(*Connect()));
  release.join();
  for (HANDLE pipe : taken) {
    CloseHandle(pipe);
  }
}

TEST_F(PipeServer, AConnectionThatCannotBeTakenIsDroppedAndTracedAndTheNextIsServed) {
  std::atomic<int> faults{1};
  detail::SetPipeListenerHookForTesting([&](const std::string& step) {
    if (step == "accept" && faults-- > 0) {
      throw ipc2::Error("cannot create an event: no resources (test)");
    }
  });
  testsupport::TraceCapture traces;
  Register();
  EXPECT_THROW(Connect(), ipc2::ConnectError);
  EXPECT_TRUE(WaitFor([&] { return Traced(traces, "dropped a connection on " + endpoint + ": cannot create an event"); }));
  EXPECT_TRUE(Echoes(*Connect()));
  EXPECT_EQ(server.connector->ListenerFailure(), "");
}

TEST_F(PipeServer, AListenerThatFailsSaysSoAndTheServerCanRegisterAgain) {
  // Once failing is set, the wait after the next connection taken fails.
  std::atomic<bool> failing{false};
  std::atomic<bool> taken{false};
  detail::SetPipeListenerHookForTesting([&](const std::string& step) {
    if (step == "accept" && failing) {
      taken = true;
    }
    if (step == "wait" && taken) {
      throw ipc2::Error("cannot wait for clients: the wait failed (test)");
    }
  });
  testsupport::TraceCapture traces;
  Register();
  auto open = Connect();
  failing = true;
  // Wakes the listener so that it waits again, and fails.
  EXPECT_TRUE(Echoes(*Connect()));
  ASSERT_TRUE(WaitFor([&] { return !server.connector->ListenerFailure().empty(); }));
  EXPECT_EQ(server.connector->ListenerFailure(), "cannot wait for clients: the wait failed (test)");
  EXPECT_TRUE(Traced(traces, "stopped listening on " + endpoint + ": cannot wait for clients"));
  EXPECT_TRUE(Echoes(*open)) << "open connections go on";
  // The open connection keeps the pipe in being, so a client finds it busy rather than gone.
  ipc2::Settings settings = saved;
  settings.handshakeTimeoutMs = 300;
  ipc2::SetSettings(settings);
  try {
    Connect();
    FAIL() << "nobody accepts any more";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot connect to " + endpoint + ": the server is busy"));
  }
  ipc2::SetSettings(saved);
  failing = false;
  taken = false;
  Register();
  EXPECT_EQ(server.connector->ListenerFailure(), "");
  EXPECT_TRUE(Echoes(*Connect()));
  EXPECT_TRUE(Echoes(*open));
}

TEST_F(PipeServer, ClientsThatConnectAndLeaveAtOnceLeaveTheListenerServing) {
  Register();
  const std::string path = "\\\\.\\pipe\\" + endpoint.substr(5);
  for (int i = 0; i < 3000; ++i) {
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      CloseHandle(pipe);
    } else {
      WaitNamedPipeA(path.c_str(), 1000);
    }
  }
  EXPECT_TRUE(Echoes(*Connect()));
  EXPECT_EQ(server.connector->ListenerFailure(), "");
}

// A server connection that ends, counted as its connector learns of it.
class CountingConnector : public ipc2::Connector {
 public:
  using ipc2::Connector::Disconnected;
  void Disconnected(std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    ++ended;
    ipc2::Connector::Disconnected(std::move(connection));
  }
  std::atomic<int> ended{0};
};

TEST_F(PipeServer, IdleClientsHoldNoThreadAndAreServedWhenTheyCallAgain) {
  Register();
  ASSERT_TRUE(Echoes(*Connect()));  // the listener and the pool are in being
  ASSERT_TRUE(WaitFor(NoWorkerBusy));
  const size_t before = ThreadCount();
  // Clients have no thread of their own: what the process gains, the server's connections hold.
  constexpr size_t kClients = 200;
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(Echoes(*clients.back(), std::to_string(i))) << "client " << i;
  }
  // The system's thread pool waits for many connections per thread.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() < before + kClients / 4; }))
      << ThreadCount() << " threads for " << kClients << " idle clients, " << before << " before them";
  EXPECT_TRUE(WaitFor(NoWorkerBusy));
  // The workers that parked them end, idle, and the system cancels the reads they started.
  EXPECT_TRUE(WaitFor([] { return detail::WorkerPool::Shared().Workers() <= 1; }));
  for (size_t i = 0; i < kClients; ++i) {
    EXPECT_TRUE(Echoes(*clients[i], "again " + std::to_string(i))) << "client " << i;
  }
  EXPECT_TRUE(WaitFor(NoWorkerBusy)) << "parked again";
}

TEST_F(PipeServer, AConnectionClosedByItsClientWhileParkedEnds) {
  auto counting = std::make_shared<CountingConnector>();
  server.connector = counting;
  Register();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto client = Connect();
      ASSERT_TRUE(Echoes(*client));
      ASSERT_TRUE(WaitFor(NoWorkerBusy));
    }
    EXPECT_TRUE(WaitFor([&] { return counting->ended == round; }));
  }
  EXPECT_TRUE(Echoes(*Connect())) << "the server goes on";
}

TEST_F(PipeServer, AServerThatStopsEndsItsParkedConnections) {
  Register();
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(Echoes(*clients.back()));
  }
  ASSERT_TRUE(WaitFor(NoWorkerBusy));
  // The connections hold the served object through their stubs until they end.
  ASSERT_GT(server.root.use_count(), 1);
  server.connector = std::make_shared<ipc2::Connector>();  // the old one closes what it serves
  EXPECT_TRUE(WaitFor([&] { return server.root.use_count() == 1; })) << server.root.use_count();
  for (const auto& client : clients) {
    EXPECT_FALSE(Echoes(*client));
  }
}

// A pipe listener of its own and the pairs of ends it connects, for the socket's watch itself.
class PipeWatch : public ::testing::Test {
 protected:
  struct Pair {
    std::unique_ptr<detail::Socket> client;
    std::unique_ptr<detail::Socket> server;
  };

  void SetUp() override {
    endpoint = *detail::TryParseEndpoint("pipe:" + UniqueName("ipc2watch"));
    listener = detail::ListenOnPipe(endpoint, settings);
    listener->Start([this](std::unique_ptr<detail::Socket> socket) {
      std::lock_guard lock(mutex);
      accepted.push_back(std::move(socket));
      acceptedOne.notify_all();
    });
  }

  void TearDown() override { listener->Stop(); }

  Pair Connect() {
    Pair pair;
    pair.client = detail::ConnectToPipe(endpoint, settings);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(acceptedOne.wait_for(lock, std::chrono::seconds(30), [this] { return !accepted.empty(); }));
    if (!accepted.empty()) {
      pair.server = std::move(accepted.front());
      accepted.pop_front();
    }
    return pair;
  }

  static std::string ReadText(detail::Socket& socket) {
    char bytes[64];
    const size_t n = socket.ReadSome(bytes, sizeof bytes);
    return std::string(bytes, n);
  }

  // A pause in which a call back that should not come would come.
  static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

  const ipc2::Settings settings;
  detail::Endpoint endpoint;
  std::unique_ptr<detail::Listener> listener;
  std::mutex mutex;
  std::condition_variable acceptedOne;
  std::deque<std::unique_ptr<detail::Socket>> accepted;
};

TEST_F(PipeWatch, AParkedEndIsCalledBackOnceWhenItCanBeReadAgain) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> before;  // before the end is parked
    std::function<void(Pair&)> wake;
    std::string read;  // what the server end reads then; empty: the end
  };
  const Case cases[] = {
      {"the client writes", [](Pair&) {}, [](Pair& pair) { ASSERT_TRUE(pair.client->WriteAll("abc", 3)); }, "abc"},
      {"the client writes after a wait that timed out left a read pending",
       [](Pair& pair) { ASSERT_FALSE(pair.server->WaitReadable(10)); },
       [](Pair& pair) { ASSERT_TRUE(pair.client->WriteAll("abc", 3)); }, "abc"},
      {"the client closes", [](Pair&) {}, [](Pair& pair) { pair.client.reset(); }, ""},
      {"the server end is shut down on another thread", [](Pair&) {},
       [](Pair& pair) { std::thread([&] { pair.server->Shutdown(); }).join(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair = Connect();
    ASSERT_TRUE(pair.server);
    c.before(pair);
    std::atomic<int> calls{0};
    ASSERT_TRUE(pair.server->WatchReadable([&] { ++calls; }));
    Pause();
    EXPECT_EQ(calls, 0) << "nothing to read yet";
    c.wake(pair);
    EXPECT_TRUE(WaitFor([&] { return calls > 0; }));
    Pause();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ReadText(*pair.server), c.read);
  }
}

TEST_F(PipeWatch, AReadLeftPendingByAThreadThatEndedGoesOn) {
  // The system cancels the reads of a thread as it ends: for the socket that is no end of the pipe.
  struct Case {
    const char* what;
    bool parked;
  };
  for (const Case& c : {Case{"a wait that timed out", false}, Case{"parked", true}}) {
    SCOPED_TRACE(c.what);
    Pair pair = Connect();
    ASSERT_TRUE(pair.server);
    std::atomic<int> calls{0};
    std::thread([&] {
      if (c.parked) {
        EXPECT_TRUE(pair.server->WatchReadable([&] { ++calls; }));
      } else {
        EXPECT_FALSE(pair.server->WaitReadable(10));
      }
    }).join();
    if (c.parked) {
      // Woken by the cancelled read, or by the bytes: the caller reads either way.
      ASSERT_TRUE(pair.client->WriteAll("abc", 3));
      EXPECT_TRUE(WaitFor([&] { return calls == 1; }));
    } else {
      ASSERT_TRUE(pair.client->WriteAll("abc", 3));
    }
    EXPECT_EQ(ReadText(*pair.server), "abc");
    ASSERT_TRUE(pair.server->WriteAll("ok", 2));
    EXPECT_EQ(ReadText(*pair.client), "ok");
  }
}

TEST_F(PipeWatch, AnEndWithBytesInItsBufferIsNotParked) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server);
  ASSERT_TRUE(pair.client->WriteAll("abcdef", 6));
  char two[2];
  ASSERT_EQ(pair.server->ReadSome(two, sizeof two), 2u);
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(pair.server->WatchReadable([held] { ++*held; }));
  EXPECT_EQ(held.use_count(), 1) << "the call back is not kept";
  EXPECT_EQ(ReadText(*pair.server), "cdef");
  // Parked now that the buffer is empty, and called back for what comes next.
  std::atomic<int> calls{0};
  ASSERT_TRUE(pair.server->WatchReadable([&] { ++calls; }));
  ASSERT_TRUE(pair.client->WriteAll("g", 1));
  EXPECT_TRUE(WaitFor([&] { return calls == 1; }));
  EXPECT_EQ(ReadText(*pair.server), "g");
}

TEST_F(PipeWatch, AnEndParkedOverAndOverIsCalledBackForEveryRequest) {
  Pair pair = Connect();
  ASSERT_TRUE(pair.server);
  std::atomic<int> calls{0};
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(pair.server->WatchReadable([&] { ++calls; }));
    const std::string request = std::to_string(i);
    ASSERT_TRUE(pair.client->WriteAll(request.data(), request.size()));
    ASSERT_TRUE(WaitFor([&] { return calls == i; })) << "request " << i;
    ASSERT_EQ(ReadText(*pair.server), request);
    ASSERT_TRUE(pair.server->WriteAll(request.data(), request.size()));
    ASSERT_EQ(ReadText(*pair.client), request);
  }
}

TEST_F(PipeWatch, AnEndDestroyedWhileParkedIsNeverCalledBack) {
  // Destroyed alone, and destroyed as its client writes (the call back may be under way then).
  for (const bool clientWrites : {false, true}) {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(std::string(clientWrites ? "as the client writes, " : "alone, ") + "round " + std::to_string(i));
      Pair pair = Connect();
      ASSERT_TRUE(pair.server);
      auto calls = std::make_shared<std::atomic<int>>(0);
      std::weak_ptr<std::atomic<int>> kept = calls;
      ASSERT_TRUE(pair.server->WatchReadable([calls] { ++*calls; }));
      std::thread writer;
      if (clientWrites) {
        writer = std::thread([&] { pair.client->WriteAll("x", 1); });
      }
      pair.server.reset();
      if (writer.joinable()) {
        writer.join();
      }
      // Called at most once, by a call back that was under way as the destructor began.
      Pause();
      EXPECT_LE(*calls, clientWrites ? 1 : 0);
      calls.reset();
      EXPECT_TRUE(WaitFor([&] { return kept.expired(); })) << "the call back is released with the socket";
    }
  }
}

}  // namespace
