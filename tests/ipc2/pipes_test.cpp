// SPDX-License-Identifier: MIT
// The named-pipe transport as a Windows security reviewer and a loaded server see it: whose pipe a
// client trusts (read from the pipe's owner and label before it writes a byte), a name that another
// pipe took, clients below the server's integrity level, many clients connecting at once, and a
// listener whose steps fail. Wine runs every process as one user at one level and stores owners and
// labels as given, so a pipe "of another user" here is one made with that user as its owner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>
// windows.h first: sddl.h and aclapi.h need its types.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "echostub.h"
#include "ipc2/ipc2.h"
#include "tracecapture.h"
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

}  // namespace
