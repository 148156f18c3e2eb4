// SPDX-License-Identifier: MIT
// tls: endpoints between processes: a TLS echo server in a child process, clients in this one.
// Certificates are made for each run with the openssl command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "childprocess.h"
#include "echostub.h"
#include "ipc2/ipc2.h"
#include "testsupport.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace fs = std::filesystem;
using echo::MakeRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Process;
using testsupport::Quote;
using testsupport::WaitFor;

namespace {

// A CA and a leaf certificate made with openssl: "ca NAME" or "leaf NAME CA SUBJECT_ALT_NAMES DAYS"
// (negative days: already expired). Keys are private to the owner.
constexpr const char* kMakeCertificates = R"(set -e
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.pem" \
         -days 30 -subj "/CN=$1" 2>/dev/null; }
leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" -out "$1.csr" \
           -subj "/CN=$1" 2>/dev/null
         printf 'subjectAltName=%s\n' "$3" > "$1.ext"
         openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days "$4" \
           -extfile "$1.ext" 2>/dev/null; }
ca ca
ca otherca
leaf server ca IP:127.0.0.1,DNS:localhost 30
leaf client ca DNS:client 30
leaf stranger otherca DNS:stranger 30
leaf expired ca DNS:expired -1
chmod 600 ./*.key
cp client.key shared.key
chmod 640 shared.key
printf 'not a certificate\n' > garbage.pem
)";

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ipc2tls-" + std::to_string(getpid()));
    fs::create_directory(dir_);
    const std::string command = "cd " + Quote(dir_.string()) + " && sh -c " + Quote(kMakeCertificates);
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void SetUp() override {
    static std::atomic<int> counter{0};
    component = "TLS" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    saved_ = ipc2::GetSettings();
  }
  void TearDown() override { ipc2::SetSettings(saved_); }

  static std::string File(const std::string& name) { return (dir_ / name).string(); }

  // Starts the echo server over TLS (server.pem, trusting ca.pem) in a child process.
  void StartServer(std::map<std::string, std::string> environment = {}) {
    environment["IPC2_TLS_CERT"] = File("server.pem");
    environment["IPC2_TLS_KEY"] = File("server.key");
    environment["IPC2_TLS_CA"] = File("ca.pem");
    server_ = std::make_unique<Process>(testsupport::Command{
        .program = IPC2_ECHO_PEER, .arguments = {"server", component, "tls:127.0.0.1:0"}, .environment = environment});
    ASSERT_EQ(server_->ReadLine().value_or("(none)"), "ready") << server_->Errors();
    endpoint = server_->ReadLine().value_or("");
    ASSERT_THAT(endpoint, HasSubstr("tls:127.0.0.1:"));
  }

  void KillServer() { server_->Kill(); }

  // The server's trace records so far.
  std::string ServerLog() const { return server_->Errors(); }

  // This process's TLS settings as a client: certificate NAME.pem with NAME.key ("" for none).
  static void UseClient(const std::string& name, const std::string& ca = "ca", const std::string& peerName = "") {
    auto settings = ipc2::GetSettings();
    settings.tlsCert = name.empty() ? "" : File(name + ".pem");
    settings.tlsKey = name.empty() ? "" : File(name + ".key");
    settings.tlsCa = File(ca + ".pem");
    settings.tlsPeerName = peerName;
    ipc2::SetSettings(settings);
  }

  std::shared_ptr<ipc2::ConnectionHandler> Connect(const std::string& target) {
    return connector_->ConnectImpl(component, target, {"echo"});
  }

  // The message of the ConnectError a connection to `target` ends in ("" when it connects).
  std::string Refusal(const std::string& target) {
    try {
      Connect(target);
    } catch (const ipc2::ConnectError& e) {
      return e.what();
    }
    return "";
  }

  static bool Echoes(ipc2::ConnectionHandler& connection, const std::string& text) {
    auto reply = connection.Send(MakeRequest(connection, 0, 'E', text), true);
    return reply && echo::Text(reply) == text;
  }

  std::string component;
  std::string endpoint;

 private:
  static inline fs::path dir_;
  ipc2::Settings saved_;
  std::shared_ptr<ipc2::Connector> connector_ = std::make_shared<ipc2::Connector>();
  std::unique_ptr<Process> server_;
};

}  // namespace

TEST_F(Tls, WholeSessionWithLargeAndConcurrentCalls) {
  StartServer();
  UseClient("client");
  auto connection = Connect(endpoint);
  ASSERT_TRUE(Echoes(*connection, "hello"));
  auto object = connection->Send(MakeRequest(*connection, 0, 'O'), true);
  ASSERT_TRUE(object);
  EXPECT_EQ(connection->Send(MakeRequest(*connection, 0, 'Z'), true)->Size(), 0);
  // Payloads of many records and one over the read buffer, from several threads at once.
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const size_t size = (i % 4 == 0) ? 300000 + t : static_cast<size_t>(1 + i * 997 + t);
        good += Echoes(*connection, std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(good, 120);
  EXPECT_TRUE(Echoes(*connection, std::string(3 << 20, 'x')));
  EXPECT_THAT(ServerLog(), Not(HasSubstr("refused")));
}

TEST_F(Tls, KillingTheServerWakesEveryWaitingCaller) {
  StartServer();
  UseClient("client");
  auto connection = Connect(endpoint);
  std::string slow(4, '\0');
  const int32_t ms = 600000;
  std::memcpy(slow.data(), &ms, 4);
  std::atomic<int> started{0};
  std::atomic<int> empty{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      auto request = MakeRequest(*connection, 0, 'S', slow);
      ++started;
      empty += connection->Send(request, true) == nullptr;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return started == 4; }));
  KillServer();
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(empty, 4);
  EXPECT_FALSE(connection->IsConnected());
}

TEST_F(Tls, RefusedPeersLearnWhyAndTheServerServesTheOthers) {
  StartServer();
  UseClient("client");
  auto good = Connect(endpoint);
  ASSERT_TRUE(Echoes(*good, "before"));
  const std::string plainEndpoint = "tcp:" + endpoint.substr(4);
  struct Case {
    const char* what;
    std::string certificate;
    std::string peerName;
    std::string target;
    const char* clientSays;
    const char* serverSays;  // nullptr: the client ends it, the server has nothing to report
  };
  const std::vector<Case> cases = {
      {"no client certificate", "", "", endpoint, "no certificate", "no certificate"},
      {"certificate of another CA", "stranger", "", endpoint, "unknown CA", "unknown CA"},
      {"expired certificate", "expired", "", endpoint, "expired", "certificate has expired"},
      {"server of another name", "client", "other.example", endpoint, "name mismatch", nullptr},
      {"plain tcp: client", "client", "", plainEndpoint, "not TLS", "not TLS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UseClient(c.certificate, "ca", c.peerName);
    const std::string message = Refusal(c.target);
    EXPECT_THAT(message, HasSubstr(c.clientSays));
    EXPECT_THAT(message, Not(HasSubstr("\n")));
    if (c.serverSays) {
      EXPECT_TRUE(WaitFor([&] { return ServerLog().find(c.serverSays) != std::string::npos; })) << ServerLog();
      EXPECT_THAT(ServerLog(), HasSubstr("refused tls:127.0.0.1:"));
    }
    EXPECT_TRUE(Echoes(*good, c.what));
    UseClient("client");
    EXPECT_TRUE(Echoes(*Connect(endpoint), "after"));
  }
}

TEST_F(Tls, TlsClientOfAPlainServerLearnsItIsNotTls) {
  echo::EchoServer plain;
  ipc2::SetEndpoint(component, "tcp:127.0.0.1:0");
  plain.Register(component);
  ipc2::SetEndpoint(component, "");
  const std::string listening = plain.connector->ListeningEndpoint();
  UseClient("client");
  EXPECT_THAT(Refusal("tls:" + listening.substr(4)), HasSubstr("not TLS"));
  EXPECT_TRUE(Echoes(*Connect(listening), "plain still works"));
  plain.connector->UnregisterServerImpl();
}

TEST_F(Tls, FullServerClosesTheNextClientAndTakesItOnceThereIsRoom) {
  StartServer({{"IPC2_MAX_CONNECTIONS", "1"}});
  UseClient("client");
  auto first = Connect(endpoint);
  EXPECT_THAT(Refusal(endpoint), HasSubstr("full"));
  EXPECT_TRUE(WaitFor([&] { return ServerLog().find("the server is full") != std::string::npos; }));
  EXPECT_TRUE(Echoes(*first, "first"));
  first.reset();
  std::shared_ptr<ipc2::ConnectionHandler> next;
  EXPECT_TRUE(WaitFor([&] {
    try {
      next = Connect(endpoint);
    } catch (const ipc2::ConnectError&) {
    }
    return next != nullptr;
  }));
  EXPECT_TRUE(next && Echoes(*next, "next"));
}

TEST_F(Tls, StalledTlsHandshakeIsClosedAtTheHandshakeTime) {
  StartServer({{"IPC2_HANDSHAKE_TIMEOUT_MS", "2000"}});
  const auto port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  const int stalled = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stalled, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The start of a TLS record, then nothing.
  ASSERT_EQ(send(stalled, "\x16\x03\x01", 3, 0), 3);
  UseClient("client");
  auto good = Connect(endpoint);
  EXPECT_TRUE(Echoes(*good, "meanwhile"));
  timeval limit{60, 0};
  setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  EXPECT_EQ(recv(stalled, &byte, 1, 0), 0);
  close(stalled);
  EXPECT_TRUE(WaitFor([&] { return ServerLog().find("no TLS handshake within") != std::string::npos; }));
  EXPECT_TRUE(Echoes(*good, "still"));
}

TEST_F(Tls, UnusableFilesFailAtTheStartNamingFileAndSetting) {
  struct Case {
    const char* what;
    std::string cert, key, ca;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      {"missing certificate",
       File("absent.pem"),
       File("server.key"),
       File("ca.pem"),
       {"IPC2_TLS_CERT", File("absent.pem")}},
      {"malformed CA",
       File("server.pem"),
       File("server.key"),
       File("garbage.pem"),
       {"IPC2_TLS_CA", File("garbage.pem")}},
      {"key readable by the group",
       File("client.pem"),
       File("shared.key"),
       File("ca.pem"),
       {"IPC2_TLS_KEY", File("shared.key"), "readable by other users"}},
      {"key of another certificate",
       File("server.pem"),
       File("client.key"),
       File("ca.pem"),
       {"IPC2_TLS_KEY", File("client.key")}},
      {"no CA", File("server.pem"), File("server.key"), "", {"IPC2_TLS_CA"}},
  };
  echo::EchoServer server;
  ipc2::SetEndpoint(component, "tls:127.0.0.1:0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = ipc2::GetSettings();
    settings.tlsCert = c.cert;
    settings.tlsKey = c.key;
    settings.tlsCa = c.ca;
    ipc2::SetSettings(settings);
    std::string atRegister;
    try {
      server.Register(component);
    } catch (const ipc2::Error& e) {
      atRegister = e.what();
    }
    std::string atConnect = Refusal("tls:127.0.0.1:1");
    for (const auto& text : c.mentions) {
      EXPECT_THAT(atRegister, HasSubstr(text));
      EXPECT_THAT(atConnect, HasSubstr(text));
    }
    EXPECT_EQ(server.connector->ListeningEndpoint(), "");
  }
  // Nothing was left half-started: the same connector serves once the files are right.
  UseClient("client");
  auto settings = ipc2::GetSettings();
  settings.tlsCert = File("server.pem");
  settings.tlsKey = File("server.key");
  ipc2::SetSettings(settings);
  server.Register(component);
  ipc2::SetEndpoint(component, "");
  UseClient("client", "ca", "127.0.0.1");
  EXPECT_TRUE(Echoes(*Connect(server.connector->ListeningEndpoint()), "in process"));
  // Left registered: dropping the connector closes its connections and waits for their threads.
}

TEST_F(Tls, TlsListensBeyondLoopbackWithoutAllowRemoteAndPlainTcpStillNeedsIt) {
  auto settings = ipc2::GetSettings();
  settings.allowRemote = false;
  settings.tlsCert = File("server.pem");
  settings.tlsKey = File("server.key");
  settings.tlsCa = File("ca.pem");
  ipc2::SetSettings(settings);
  echo::EchoServer plain;
  ipc2::SetEndpoint(component, "tcp:0.0.0.0:0");
  EXPECT_THROW(plain.Register(component), ipc2::ProtocolError);
  echo::EchoServer tls;
  ipc2::SetEndpoint(component, "tls:0.0.0.0:0");
  ASSERT_NO_THROW(tls.Register(component));
  ipc2::SetEndpoint(component, "");
  const std::string listening = tls.connector->ListeningEndpoint();
  UseClient("client");
  EXPECT_TRUE(Echoes(*Connect("tls:127.0.0.1:" + listening.substr(listening.rfind(':') + 1)), "remote"));
  // Left registered: dropping the connector closes its connections and waits for their threads.
}
