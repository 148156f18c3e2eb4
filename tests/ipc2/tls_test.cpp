// SPDX-License-Identifier: MIT
// tls: endpoints between processes: a TLS echo server in a child process, clients in this one.
// Certificates are made for each run with the openssl command.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "childprocess.h"
#include "echostub.h"
#include "ipc2/ipc2.h"
#include "testcertificates.h"
#include "testsupport.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace fs = std::filesystem;
using echo::MakeRequest;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Process;
using testsupport::Quote;
using testsupport::WaitFor;

namespace {

// A TCP connection from `source` (a loopback address) to 127.0.0.1:port; -1 when it cannot be made.
int RawConnect(const std::string& port, const char* source = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// All a raw connection receives until the server closes it (or 60 s pass).
std::string ReadToEnd(int fd) {
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string received;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<size_t>(n));
  return received;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ipc2tls-" + std::to_string(getpid()));
    fs::create_directory(dir_);
    const std::string command = "cd " + Quote(dir_.string()) + " && sh -c " + Quote(testcertificates::kMakeCertificates);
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

  // Starts the echo server over TLS (certificate NAME.pem, trusting ca.pem) in a child process.
  void StartServer(std::map<std::string, std::string> environment = {}, const std::string& certificate = "server",
                   const std::string& listen = "tls:127.0.0.1:0") {
    environment["IPC2_TLS_CERT"] = File(certificate + ".pem");
    environment["IPC2_TLS_KEY"] = File(certificate + ".key");
    environment["IPC2_TLS_CA"] = File("ca.pem");
    server_ = std::make_unique<Process>(testsupport::Command{
        .program = IPC2_ECHO_PEER, .arguments = {"server", component, listen}, .environment = environment});
    ASSERT_EQ(server_->ReadLine().value_or("(none)"), "ready") << server_->Errors();
    endpoint = server_->ReadLine().value_or("");
    ASSERT_THAT(endpoint, HasSubstr(listen.substr(0, listen.rfind(':') + 1)));
  }

  // The port of the endpoint the server listens on.
  std::string Port() const { return endpoint.substr(endpoint.rfind(':') + 1); }

  void KillServer() { server_->Kill(); }

  // The server's trace records so far.
  std::string ServerLog() const { return server_->Errors(); }

  // This process's TLS settings as a client: certificate NAME.pem with NAME.key ("" for none).
  static void UseClient(const std::string& name, const std::string& ca = "ca", const std::string& peerName = "",
                        const std::string& crl = "") {
    auto settings = ipc2::GetSettings();
    settings.tlsCert = name.empty() ? "" : File(name + ".pem");
    settings.tlsKey = name.empty() ? "" : File(name + ".key");
    settings.tlsCa = File(ca + ".pem");
    settings.tlsPeerName = peerName;
    settings.tlsCrl = crl.empty() ? "" : File(crl);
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

TEST_F(Tls, FullServerTellsTheNextClientSoAndTakesItOnceThereIsRoom) {
  StartServer({{"IPC2_MAX_CONNECTIONS", "1"}});
  UseClient("client");
  auto first = Connect(endpoint);
  // Told in the clear, before TLS: the client reads it in place of the server's hello.
  EXPECT_THAT(Refusal(endpoint), HasSubstr("server refused: the server is full (1 connections)"));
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
    std::string crl = "";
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
      {"malformed CRL",
       File("server.pem"),
       File("server.key"),
       File("ca.pem"),
       {"IPC2_TLS_CRL", File("garbage.pem"), "no usable PEM certificate revocation list"},
       File("garbage.pem")},
  };
  echo::EchoServer server;
  ipc2::SetEndpoint(component, "tls:127.0.0.1:0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto settings = ipc2::GetSettings();
    settings.tlsCert = c.cert;
    settings.tlsKey = c.key;
    settings.tlsCa = c.ca;
    settings.tlsCrl = c.crl;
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
  settings.tlsCrl = "";
  ipc2::SetSettings(settings);
  server.Register(component);
  ipc2::SetEndpoint(component, "");
  UseClient("client", "ca", "127.0.0.1");
  EXPECT_TRUE(Echoes(*Connect(server.connector->ListeningEndpoint()), "in process"));
  // Left registered: dropping the connector closes its connections and waits for their threads.
}

// Whoever may write a file the trust rests on could put their own CA, certificate or CRL there:
// such files, and files in folders others may write, are refused at the start with the setting named.
TEST_F(Tls, FilesOthersMayWriteAreRefusedNamingFileAndSetting) {
  const std::string setup = "cd " + Quote(File("")) + R"( && set -e
mkdir -p open sticky safe && chmod 0777 open && chmod 1777 sticky
cp ca.pem writable-ca.pem && chmod 0666 writable-ca.pem
cp server.pem group-cert.pem && chmod 0664 group-cert.pem
cp server.key open/server.key && chmod 0600 open/server.key
cp ca.pem open/ca.pem && ln -sf ../open/ca.pem safe/linked-ca.pem
cp crl.pem writable.crl && chmod 0666 writable.crl
cp ca.pem sticky/ca.pem && chmod 0644 sticky/ca.pem
cp ca.pem foreign-ca.pem
)";
  ASSERT_EQ(std::system(("sh -c " + Quote(setup)).c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(File("foreign-ca.pem").c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* what;
    std::string cert, key, ca, crl;
    std::vector<std::string> mentions;
    bool needsRoot = false;
  };
  const std::string cert = File("server.pem"), key = File("server.key"), ca = File("ca.pem");
  const std::vector<Case> cases = {
      {"CA file others may write",
       cert,
       key,
       File("writable-ca.pem"),
       "",
       {"IPC2_TLS_CA", File("writable-ca.pem"), "writable by other users (mode 0666)"}},
      {"certificate its group may write",
       File("group-cert.pem"),
       key,
       ca,
       "",
       {"IPC2_TLS_CERT", File("group-cert.pem"), "writable by other users"}},
      {"key in a folder others may write",
       cert,
       File("open/server.key"),
       ca,
       "",
       {"IPC2_TLS_KEY", "the folder " + File("open"), "writable by other users (mode 0777)"}},
      {"CA linked into a folder others may write",
       cert,
       key,
       File("safe/linked-ca.pem"),
       "",
       {"IPC2_TLS_CA", "the folder " + File("open")}},
      {"CRL others may write", cert, key, ca, File("writable.crl"), {"IPC2_TLS_CRL", "writable by other users"}},
      {"CA of another user",
       cert,
       key,
       File("foreign-ca.pem"),
       "",
       {"IPC2_TLS_CA", File("foreign-ca.pem"), "belongs to user 65534"},
       true},
  };
  echo::EchoServer server;
  ipc2::SetEndpoint(component, "tls:127.0.0.1:0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) {
      std::printf("skipping \"%s\": giving a file to another user needs root\n", c.what);
      continue;
    }
    auto settings = ipc2::GetSettings();
    settings.tlsCert = c.cert;
    settings.tlsKey = c.key;
    settings.tlsCa = c.ca;
    settings.tlsCrl = c.crl;
    ipc2::SetSettings(settings);
    std::string atRegister;
    try {
      server.Register(component);
    } catch (const ipc2::Error& e) {
      atRegister = e.what();
    }
    const std::string atConnect = Refusal("tls:127.0.0.1:1");
    for (const auto& text : c.mentions) {
      EXPECT_THAT(atRegister, HasSubstr(text));
      EXPECT_THAT(atConnect, HasSubstr(text));
    }
    EXPECT_EQ(server.connector->ListeningEndpoint(), "");
  }
  // A sticky folder lets only a file's owner replace it: a CA file there is taken.
  auto settings = ipc2::GetSettings();
  settings.tlsCert = cert;
  settings.tlsKey = key;
  settings.tlsCa = File("sticky/ca.pem");
  settings.tlsCrl = "";
  ipc2::SetSettings(settings);
  ASSERT_NO_THROW(server.Register(component));
  ipc2::SetEndpoint(component, "");
  UseClient("client", "ca", "127.0.0.1");
  EXPECT_TRUE(Echoes(*Connect(server.connector->ListeningEndpoint()), "sticky folder"));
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

// The name a client requires of the server is checked whatever its form, or the client does not
// connect: a zone id only picks the link (the certificate is matched against the address), and a
// name that cannot be required of a certificate refuses the connection instead of skipping the check.
TEST_F(Tls, EveryServerNameIsCheckedOrTheConnectionRefused) {
  // A certificate of the right CA issued only to elsewhere.example, on the IPv6 loopback.
  ASSERT_NO_FATAL_FAILURE(StartServer({}, "elsewhere", "tls:[::1]:0"));
  const std::string zoned = "tls:[::1%lo]:" + Port();
  const std::string plain = "tls:[::1]:" + Port();
  struct Case {
    const char* what;
    std::string target;
    std::string peerName;
    const char* clientSays;
  };
  const std::vector<Case> cases = {
      {"endpoint with a zone id", zoned, "", "name mismatch"},
      {"peer name with a zone id", plain, "fe80::1%lo", "name mismatch"},
      {"peer name of the endpoint's address with a zone id", plain, "::1%lo", "name mismatch"},
      {"empty zone id", plain, "::1%", "zone id"},
      {"zone id alone", plain, "%lo", "zone id"},
      {"zone id after an IPv4 address", plain, "127.0.0.1%lo", "zone id"},
      {"zone id after a host name", plain, "elsewhere.example%lo", "zone id"},
      {"host name with a NUL byte", plain, std::string("elsewhere.example\0.evil", 23), "host name"},
      {"host name too long to send", plain, std::string(300, 'a'), "cannot be sent"},
  };
  UseClient("client");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UseClient("client", "ca", c.peerName);
    const std::string message = Refusal(c.target);
    EXPECT_THAT(message, HasSubstr(c.clientSays));
    EXPECT_THAT(message, Not(HasSubstr("\n")));
  }
  // The certificate's own name is taken, over the zoned address too.
  UseClient("client", "ca", "elsewhere.example");
  EXPECT_TRUE(Echoes(*Connect(zoned), "by name"));
  // A certificate issued to ::1 is taken for ::1 with a zone id, by endpoint and by peer name.
  ASSERT_NO_FATAL_FAILURE(StartServer({}, "server", "tls:[::1]:0"));
  UseClient("client");
  EXPECT_TRUE(Echoes(*Connect("tls:[::1%lo]:" + Port()), "zoned endpoint"));
  UseClient("client", "ca", "::1%lo");
  EXPECT_TRUE(Echoes(*Connect("tls:[::1]:" + Port()), "zoned peer name"));
}

// IPC2_TLS_CRL: a revoked certificate is refused on either side, and so is a chain whose CA has no
// CRL in the file; the other clients are served.
TEST_F(Tls, RevocationListsRefuseRevokedCertificatesOnBothSides) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"IPC2_TLS_CRL", File("crl.pem")}}));
  UseClient("client");
  auto good = Connect(endpoint);
  ASSERT_TRUE(Echoes(*good, "not revoked"));
  UseClient("revoked");
  EXPECT_THAT(Refusal(endpoint), HasSubstr("revoked"));
  EXPECT_TRUE(WaitFor([&] { return ServerLog().find("certificate is revoked") != std::string::npos; })) << ServerLog();
  EXPECT_TRUE(Echoes(*good, "still served"));

  // The client checks the server against its own list: one that revokes nothing of the server's
  // chain, one that revokes the server's certificate, one without the server's CA.
  ASSERT_NO_FATAL_FAILURE(StartServer({}, "revoked"));
  UseClient("client", "ca", "revoked", "empty.crl");
  EXPECT_TRUE(Echoes(*Connect(endpoint), "nothing revoked"));
  UseClient("client", "ca", "revoked", "crl.pem");
  EXPECT_THAT(Refusal(endpoint), HasSubstr("revoked: the server's certificate is revoked"));
  UseClient("client", "ca", "revoked", "other.crl");
  EXPECT_THAT(Refusal(endpoint), HasSubstr("no CRL"));

  // A server whose list lacks the CRL of its clients' CA refuses them all.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"IPC2_TLS_CRL", File("other.crl")}}));
  UseClient("client");
  EXPECT_THAT(Refusal(endpoint), Not(HasSubstr("\n")));
  EXPECT_NE(Refusal(endpoint), "");
  EXPECT_TRUE(WaitFor([&] { return ServerLog().find("no CRL") != std::string::npos; })) << ServerLog();
}

// TLS 1.2 offers only ECDHE with AES-GCM or ChaCha20-Poly1305, asked of the server by openssl s_client.
TEST_F(Tls, Tls12OffersOnlyEcdheWithAeadSuites) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  struct Case {
    const char* suite;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"ECDHE-ECDSA-AES128-SHA", false},
      {"ECDHE-ECDSA-AES256-SHA384", false},
      {"ECDHE-ECDSA-AES128-SHA256", false},
      {"AES128-GCM-SHA256", false},
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  const std::string client = "openssl s_client -brief -connect 127.0.0.1:" + Port() + " -cert " +
                             Quote(File("client.pem")) + " -key " + Quote(File("client.key")) + " -CAfile " +
                             Quote(File("ca.pem"));
  const auto negotiated = [&](const std::string& options) {
    const std::string out = File("s_client.out");
    const int status = std::system((client + " " + options + " </dev/null >" + Quote(out) + " 2>&1").c_str());
    const std::string text = testsupport::ReadFile(out);
    return status == 0 ? text : "failed: " + text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    const std::string result = negotiated(std::string("-tls1_2 -cipher ") + c.suite);
    if (c.taken) {
      EXPECT_THAT(result, HasSubstr(std::string("Ciphersuite: ") + c.suite));
    } else {
      EXPECT_THAT(result, HasSubstr("failed: "));
    }
  }
  // TLS 1.3 keeps OpenSSL's suites.
  EXPECT_THAT(negotiated("-tls1_3"), HasSubstr("Ciphersuite: TLS_AES_256_GCM_SHA384"));
}

// The client offers the same suites: a server of CBC suites only finds none it shares.
TEST_F(Tls, ClientRefusesAServerOfCbcSuitesOnly) {
  Process server(testsupport::Command{
      .program = "/bin/sh",
      .arguments = {"-c", "exec openssl s_server -accept 0 -naccept 1 -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA -cert " +
                              Quote(File("server.pem")) + " -key " + Quote(File("server.key"))}});
  std::string port;
  for (auto line = server.ReadLine(); line; line = server.ReadLine()) {
    if (line->rfind("ACCEPT ", 0) == 0) {
      port = line->substr(line->rfind(':') + 1);
      break;
    }
  }
  ASSERT_FALSE(port.empty()) << server.Output() << server.Errors();
  UseClient("client");
  EXPECT_THAT(Refusal("tls:127.0.0.1:" + port), AnyOf(HasSubstr("handshake failure"), HasSubstr("no cipher")));
  server.Kill();
}

// Connections still shaking hands are bounded in all and per source address; a connection refused
// for it is told that the server is full, in the clear, and is taken once there is room.
TEST_F(Tls, ConnectionsShakingHandsAreBoundedInAllAndPerAddress) {
  // A long handshake time: the stalled connections below are not old enough to give way.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"IPC2_MAX_HANDSHAKES", "2"},
                                       {"IPC2_MAX_HANDSHAKES_PER_ADDRESS", "1"},
                                       {"IPC2_HANDSHAKE_TIMEOUT_MS", "60000"}}));
  // The start of a TLS record, then nothing: a handshake that has begun, so nobody closes it for room.
  const auto stall = [&](const char* source) {
    const int fd = RawConnect(Port(), source);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, "\x16\x03\x01", 3, 0), 3);
    return fd;
  };
  const int first = stall("127.0.0.1");
  UseClient("client");
  EXPECT_THAT(Refusal(endpoint),
              HasSubstr("server refused: the server is full for 127.0.0.1: 1 handshake is in progress from that "
                        "address"));
  // Another address has its own share: a plain client from 127.0.0.2 is taken, and told it is not TLS.
  const int plain = RawConnect(Port(), "127.0.0.2");
  ASSERT_GE(plain, 0);
  ASSERT_EQ(send(plain, "hello", 5, 0), 5);
  EXPECT_THAT(ReadToEnd(plain), HasSubstr("not TLS"));
  close(plain);
  // Two stalled handshakes fill the server: a client from a third address is refused too.
  const int second = stall("127.0.0.2");
  const int third = RawConnect(Port(), "127.0.0.3");
  ASSERT_GE(third, 0);
  send(third, "\x16\x03\x01", 3, 0);
  EXPECT_THAT(ReadToEnd(third), HasSubstr("the server is full: 2 handshakes are in progress"));
  close(third);
  // Once they end, there is room again.
  close(first);
  close(second);
  std::shared_ptr<ipc2::ConnectionHandler> served;
  EXPECT_TRUE(WaitFor([&] {
    try {
      served = Connect(endpoint);
    } catch (const ipc2::ConnectError&) {
    }
    return served != nullptr;
  }));
  EXPECT_TRUE(served && Echoes(*served, "room again"));
}

// Handshakes that crawl hold their places only for a while: once they have run a fifth of the
// handshake time, a new client takes the place of the oldest.
TEST_F(Tls, CrawlingHandshakesGiveWayToANewClientOnceTheyAreOld) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer({{"IPC2_MAX_HANDSHAKES_PER_ADDRESS", "4"}, {"IPC2_HANDSHAKE_TIMEOUT_MS", "10000"}}));
  std::vector<int> crawling;
  for (int i = 0; i < 4; ++i) {
    crawling.push_back(RawConnect(Port()));
    ASSERT_GE(crawling.back(), 0);
    ASSERT_EQ(send(crawling.back(), "\x16\x03\x01", 3, 0), 3);
  }
  UseClient("client");
  EXPECT_THAT(Refusal(endpoint), HasSubstr("the server is full for 127.0.0.1"));
  std::shared_ptr<ipc2::ConnectionHandler> served;
  EXPECT_TRUE(WaitFor([&] {
    try {
      served = Connect(endpoint);
    } catch (const ipc2::ConnectError&) {
    }
    return served != nullptr;
  }));
  EXPECT_TRUE(served && Echoes(*served, "in place of a crawler"));
  EXPECT_THAT(ServerLog(), HasSubstr("whose handshake had run"));
  for (int fd : crawling) close(fd);
}

// A flood of connections that send nothing, each reopened as the server closes it, cannot keep a
// client out: silent connections are the first closed to make room, and the records of them are
// written a second apart, not one each.
TEST_F(Tls, AClientIsServedWhileSilentConnectionsFloodTheServer) {
  constexpr int kSilent = 1100;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kSilent + 200) {
    GTEST_SKIP() << "needs " << kSilent + 200 << " descriptors, the hard limit is " << limit.rlim_max;
  }
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, kSilent + 200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);  // the server inherits it: 1024 connections
  // A long handshake time on both sides: a sanitizer build under the flood is slow, and what is
  // tested is who gets closed for room, not how fast.
  ASSERT_NO_FATAL_FAILURE(StartServer({{"IPC2_HANDSHAKE_TIMEOUT_MS", "60000"}}));
  std::vector<pollfd> silent(kSilent);
  for (auto& connection : silent) {
    connection.fd = RawConnect(Port());
    connection.events = POLLIN;
    ASSERT_GE(connection.fd, 0);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread flood([&] {
    while (!stop) {
      if (poll(silent.data(), silent.size(), 10) <= 0) continue;
      for (auto& connection : silent) {
        if (connection.revents != 0) {
          close(connection.fd);
          connection.fd = RawConnect(Port());
          connection.revents = 0;
          ++reopened;
        }
      }
    }
  });
  UseClient("client");
  auto settings = ipc2::GetSettings();
  settings.handshakeTimeoutMs = 60000;
  ipc2::SetSettings(settings);
  const auto started = std::chrono::steady_clock::now();
  int served = 0;
  for (int i = 0; i < 20; ++i) {
    try {
      auto connection = Connect(endpoint);
      served += Echoes(*connection, "through the flood");
    } catch (const ipc2::ConnectError& e) {
      ADD_FAILURE() << e.what();
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  stop = true;
  flood.join();
  for (auto& connection : silent) close(connection.fd);
  EXPECT_EQ(served, 20);
  EXPECT_GT(reopened, 0) << "no silent connection was closed to make room";
  const std::string log = ServerLog();
  size_t records = 0;
  for (size_t at = log.find("that had sent nothing"); at != std::string::npos;
       at = log.find("that had sent nothing", at + 1)) {
    ++records;
  }
  EXPECT_LE(records, static_cast<size_t>(seconds + 2)) << reopened << " closed";
}
