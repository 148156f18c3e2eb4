// SPDX-License-Identifier: MIT
// Idle tls: connections of an in-process server hold no worker (they are parked on the idle watch)
// and are served again however their next request arrives: in one record or many, a record cut
// across sends, two requests at once, a key update first. The clients are the runtime's own, and a
// scripted one whose OpenSSL writes into memory, so that the test chooses the records and the sends.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/workerpool.h"
#include "connection/frameio.h"
#include "connection/handshake.h"
#include "connection/streampool.h"
#include "echostub.h"
#include "testcertificates.h"
#include "testsupport.h"
#include "transport/socket.h"
#include "wire/framing.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace detail = zyk::proglibs::ipc2::detail;
namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::WaitFor;

namespace {

// Workers of the pool running a task now: serving connections (or shaking hands).
size_t BusyWorkers() {
  auto& pool = detail::WorkerPool::Shared();
  const size_t idle = pool.Idle();
  const size_t workers = pool.Workers();
  return workers > idle ? workers - idle : 0;
}

// The frame of an echo request for the root object: object id 0, 'E', then `body`.
std::string EchoRequest(uint32_t callId, const std::string& body) {
  std::string payload(4, '\0');
  payload += 'E';
  payload += body;
  std::string frame(detail::kFrameHeaderSize, '\0');
  detail::WriteFrameHeader(reinterpret_cast<uint8_t*>(frame.data()), static_cast<uint32_t>(payload.size()),
                           detail::FrameType::Request, callId);
  return frame + payload;
}

// A TLS client over a blocking TCP socket whose OpenSSL reads and writes memory: the test decides
// how the bytes of each record go out (in one send or cut into several, a pause between them). As a
// Socket it shakes hands with the runtime and reads its replies.
class ScriptedTlsClient final : public detail::Socket {
 public:
  ScriptedTlsClient(SSL_CTX* context, uint16_t port, std::string component)
      : ssl_(SSL_new(context)), component_(std::move(component)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval limit{60, 0};  // a test that goes wrong fails instead of hanging
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    BIO* in = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in, out_);
    in_ = in;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    SSL_set_connect_state(ssl_);
  }
  ~ScriptedTlsClient() override {
    SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }

  // The TLS handshake, then the runtime's; false when either fails.
  bool Connect() {
    if (!connected_) return false;
    for (;;) {
      const int result = SSL_do_handshake(ssl_);
      SendNow(Sealed());
      if (result == 1) break;
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
    try {
      detail::ShakeHandsAsClient(*this, reader_, "tls:scripted", component_, {"echo"}, 60000);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
    return true;
  }

  // `plain` encrypted as one record (OpenSSL cuts what is larger than a record into several).
  std::string Seal(const std::string& plain) {
    EXPECT_EQ(SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())), static_cast<int>(plain.size()));
    return Sealed();
  }

  // A key update asking the server to update its keys too: a record without application data.
  std::string KeyUpdate() {
    EXPECT_EQ(SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED), 1);
    EXPECT_EQ(SSL_do_handshake(ssl_), 1);
    return Sealed();
  }

  void SendNow(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed it: the reads that follow say so
      sent += static_cast<size_t>(n);
    }
  }

  // The next frame from the server.
  detail::Frame Next() { return reader_.Next(int64_t{1} << 24, std::nullopt); }

  // True when the server closed the connection (its end arrives, nothing else).
  bool Ended() {
    char byte = 0;
    return ReadSome(&byte, 1) == 0;
  }

  // Without a close_notify: the TCP connection just goes.
  void Drop() { ::shutdown(fd_, SHUT_RDWR); }

  // detail::Socket, for the runtime's handshake and frame reader.
  bool WriteAll(const void* header, size_t headerSize, const void* payload, size_t payloadSize) override {
    return WriteAll(header, headerSize) && WriteAll(payload, payloadSize);
  }
  bool WriteAll(const void* data, size_t size) override {
    SendNow(Seal(std::string(static_cast<const char*>(data), size)));
    return true;
  }
  size_t ReadSome(void* data, size_t size) override {
    for (;;) {
      const int n = SSL_read(ssl_, data, static_cast<int>(size));
      SendNow(Sealed());  // the key update that answers ours
      if (n > 0) return static_cast<size_t>(n);
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !Receive()) return 0;
    }
  }
  bool WaitReadable(int64_t timeoutMs) override {
    if (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0) return true;
    pollfd descriptor{fd_, POLLIN, 0};
    return ::poll(&descriptor, 1, static_cast<int>(timeoutMs < 0 ? -1 : timeoutMs)) != 0;
  }
  void Shutdown() override {
    SSL_shutdown(ssl_);  // the close_notify
    SendNow(Sealed());
    ::shutdown(fd_, SHUT_WR);
  }
  std::string PeerName() const override { return "tls:scripted"; }
  detail::PeerIdentity Peer() const override { return {}; }

 private:
  // What OpenSSL has written since: the bytes to send.
  std::string Sealed() {
    std::string bytes(BIO_ctrl_pending(out_), '\0');
    if (!bytes.empty()) BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  bool Receive() {
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    BIO_write(in_, buffer, static_cast<int>(n));
    return true;
  }

  SSL* ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  std::string component_;
  int fd_ = -1;
  bool connected_ = false;
  detail::StreamPool streams_;
  detail::FrameReader reader_{*this, streams_};
};

class TlsIdle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("ipc2tlsidle-" + std::to_string(getpid()));
    fs::create_directory(dir_);
    const std::string command =
        "cd " + Quote(dir_.string()) + " && sh -c " + Quote(testcertificates::kMakeCertificates);
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test certificates";
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static std::string File(const std::string& name) { return (dir_ / name).string(); }

  void SetUp() override {
    static std::atomic<int> counter{0};
    component_ = "TLSIDLE" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    saved_ = ipc2::GetSettings();
    auto settings = saved_;
    settings.tlsCert = File("server.pem");
    settings.tlsKey = File("server.key");
    settings.tlsCa = File("ca.pem");
    ipc2::SetSettings(settings);
    ipc2::SetEndpoint(component_, "tls:127.0.0.1:0");
    server_.Register(component_);
    ipc2::SetEndpoint(component_, "");
    endpoint_ = server_.connector->ListeningEndpoint();
    // This process as the client: its certificate, and the server's.
    settings.tlsCert = File("client.pem");
    settings.tlsKey = File("client.key");
    settings.callTimeoutMs = 60000;  // a connection that is never served again fails its call
    ipc2::SetSettings(settings);
  }
  void TearDown() override {
    if (server_.connector) server_.connector->UnregisterServerImpl();
    ipc2::SetSettings(saved_);
    if (context_) SSL_CTX_free(context_);
  }

  std::shared_ptr<ipc2::ConnectionHandler> Connect() {
    return connector_->ConnectImpl(component_, endpoint_, {"echo"});
  }

  // A scripted client of TLS `version` (TLS1_3_VERSION or TLS1_2_VERSION).
  std::unique_ptr<ScriptedTlsClient> Scripted(int version = TLS1_3_VERSION) {
    if (!context_) {
      context_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_use_certificate_file(context_, File("client.pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context_, File("client.key").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_load_verify_locations(context_, File("ca.pem").c_str(), nullptr);
      SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    }
    SSL_CTX_set_min_proto_version(context_, version);
    SSL_CTX_set_max_proto_version(context_, version);
    const auto port = static_cast<uint16_t>(std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1)));
    return std::make_unique<ScriptedTlsClient>(context_, port, component_);
  }

  static bool Echoes(ipc2::ConnectionHandler& connection, const std::string& text) {
    auto reply = connection.Send(echo::MakeRequest(connection, 0, 'E', text), true);
    return reply && echo::Text(reply) == text;
  }

  // True once no connection of the server has a worker: every idle one is parked.
  static bool AllParked() {
    return WaitFor([] { return BusyWorkers() == 0; });
  }

  echo::EchoServer server_;
  std::string endpoint_;

 private:
  static inline fs::path dir_;
  std::string component_;
  ipc2::Settings saved_;
  std::shared_ptr<ipc2::Connector> connector_ = std::make_shared<ipc2::Connector>();
  SSL_CTX* context_ = nullptr;
};

}  // namespace

// Many idle TLS clients hold no worker between their calls, are all served when they call again at
// once, and once they close, their connections end (the objects they made are released).
TEST_F(TlsIdle, IdleConnectionsHoldNoWorkerAndAreServedWhenTheyCallAgain) {
  constexpr int kClients = 24;
  const int objectsBefore = echo::ServedObject::Alive();
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->Send(echo::MakeRequest(*clients.back(), 0, 'O'), true));
  }
  EXPECT_TRUE(AllParked()) << BusyWorkers() << " workers busy with " << kClients << " idle clients";
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (auto& client : clients) {
      callers.emplace_back([&, client] { served += Echoes(*client, "round " + std::to_string(round)); });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(served, kClients);
    EXPECT_TRUE(AllParked()) << BusyWorkers() << " workers busy after round " << round;
  }
  EXPECT_EQ(echo::ServedObject::Alive(), objectsBefore + kClients);
  clients.clear();
  EXPECT_TRUE(WaitFor([&] { return echo::ServedObject::Alive() == objectsBefore; }))
      << echo::ServedObject::Alive() - objectsBefore << " connections did not end";
}

// A client calling in a loop keeps its worker between calls (it spins, then waits with a time
// limit, for its next request); once it stops calling, its connection is parked all the same.
TEST_F(TlsIdle, AClientCallingInALoopIsParkedOnceItStops) {
  auto client = Connect();
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    int served = 0;
    for (int i = 0; i < 200; ++i) served += Echoes(*client, std::string(1 + i * 97 % 3000, 'q'));
    EXPECT_EQ(served, 200);
    EXPECT_TRUE(AllParked()) << BusyWorkers() << " workers busy";
  }
}

// A parked connection is served however its next requests arrive, and is parked again after.
TEST_F(TlsIdle, ParkedConnectionIsServedHoweverItsRequestArrives) {
  // A key update in place of the first record: the server takes it in, finds no request, and
  // waits on (parked) rather than taking the connection for closed.
  enum class First { Nothing, KeyUpdate, KeyUpdateAlone };
  struct Case {
    const char* what;
    std::vector<size_t> bodies;   // echo requests, one after the other
    std::vector<size_t> records;  // plaintext bytes of each record but the last (which takes the rest)
    bool sendPerRecord;           // a pause between the records' sends (else one send)
    bool cutRecords;              // each record's bytes cut in two sends, a pause between
    First first = First::Nothing;
    bool waitUntilParked = true;  // else sent right after the handshake
    int version = TLS1_3_VERSION;
  };
  constexpr size_t kHeader = detail::kFrameHeaderSize;
  const std::vector<Case> cases = {
      {"right after the handshake", {10}, {}, false, false, First::Nothing, false},
      {"one record, once parked", {10}, {}, false, false},
      {"header and payload in two records, one send", {100}, {kHeader}, false, false},
      {"header and payload in two records, a pause between", {100}, {kHeader}, true, false},
      {"a record cut across two sends", {100}, {}, false, true},
      {"a header cut across records", {100}, {4, 3}, true, false},
      {"two requests in one record", {10, 20}, {}, false, false},
      {"two requests in two records, one send", {10, 20}, {kHeader + 15}, false, false},
      {"a request of many records, each cut", {100000}, {}, false, true},
      {"a key update, then the request in the same send", {10}, {}, false, false, First::KeyUpdate},
      {"a key update alone, then the request once parked", {10}, {}, false, false, First::KeyUpdateAlone},
      {"a key update right after the handshake", {10}, {}, false, false, First::KeyUpdate, false},
      {"TLS 1.2, once parked", {10}, {}, false, true, First::Nothing, true, TLS1_2_VERSION},
  };
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Scripted(c.version);
    ASSERT_TRUE(client->Connect());
    if (c.waitUntilParked) {
      ASSERT_TRUE(AllParked());
    }
    std::string first;
    if (c.first != First::Nothing) first = client->KeyUpdate();
    if (c.first == First::KeyUpdateAlone) {
      client->SendNow(first);
      first.clear();
      pause();  // taken in, and the connection parked again
      ASSERT_TRUE(AllParked());
    }
    std::string plain;
    uint32_t callId = 0;
    for (size_t body : c.bodies) {
      ++callId;
      plain += EchoRequest(callId, std::string(body, static_cast<char>('a' + callId)));
    }
    std::vector<std::string> records;
    size_t at = 0;
    for (size_t bytes : c.records) {
      records.push_back(client->Seal(plain.substr(at, bytes)));
      at += bytes;
    }
    records.push_back(client->Seal(plain.substr(at)));
    records.front() = first + records.front();
    std::string together;
    for (const auto& record : records) {
      if (c.cutRecords) {
        client->SendNow(record.substr(0, record.size() / 2));
        pause();
        client->SendNow(record.substr(record.size() / 2));
      } else if (c.sendPerRecord) {
        client->SendNow(record);
        pause();
      } else {
        together += record;
      }
    }
    client->SendNow(together);
    for (uint32_t id = 1; id <= callId; ++id) {
      const detail::Frame reply = client->Next();
      ASSERT_EQ(reply.status, detail::Frame::Status::Ok);
      EXPECT_EQ(reply.header.type, static_cast<uint8_t>(detail::FrameType::Reply));
      EXPECT_EQ(reply.header.callId, id);
      EXPECT_EQ(echo::Text(reply.payload), std::string(c.bodies[id - 1], static_cast<char>('a' + id)));
    }
    EXPECT_TRUE(AllParked()) << BusyWorkers() << " workers busy";
    // Parked again, it is served again.
    client->SendNow(client->Seal(EchoRequest(99, "again")));
    const detail::Frame again = client->Next();
    ASSERT_EQ(again.status, detail::Frame::Status::Ok);
    EXPECT_EQ(echo::Text(again.payload), "again");
  }
}

// A parked connection whose client leaves, says goodbye or sends garbage ends (its objects are
// released), with no worker left behind; the server goes on serving the others.
TEST_F(TlsIdle, ParkedConnectionEndsCleanlyWhenItsClientLeaves) {
  enum class Leave { CloseNotify, DropTcp, GarbageRecord, PartRecordThenDrop };
  struct Case {
    const char* what;
    Leave how;
  };
  const std::vector<Case> cases = {
      {"close_notify, then the TCP end", Leave::CloseNotify},
      {"the TCP connection goes, no close_notify", Leave::DropTcp},
      {"a record that does not decrypt", Leave::GarbageRecord},
      {"part of a record, then the TCP end", Leave::PartRecordThenDrop},
  };
  auto other = Connect();
  ASSERT_TRUE(Echoes(*other, "other"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int objectsBefore = echo::ServedObject::Alive();
    auto client = Scripted();
    ASSERT_TRUE(client->Connect());
    std::string request(4, '\0');
    request += 'O';
    std::string frame(detail::kFrameHeaderSize, '\0');
    detail::WriteFrameHeader(reinterpret_cast<uint8_t*>(frame.data()), 5, detail::FrameType::Request, 1);
    client->SendNow(client->Seal(frame + request));
    ASSERT_EQ(client->Next().status, detail::Frame::Status::Ok);
    ASSERT_EQ(echo::ServedObject::Alive(), objectsBefore + 1);
    ASSERT_TRUE(AllParked());
    switch (c.how) {
      case Leave::CloseNotify:
        client->Shutdown();
        break;
      case Leave::DropTcp:
        client->Drop();
        break;
      case Leave::GarbageRecord:
        client->SendNow(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
        break;
      case Leave::PartRecordThenDrop: {
        const std::string record = client->Seal(EchoRequest(2, "never whole"));
        client->SendNow(record.substr(0, record.size() / 2));
        client->Drop();
        break;
      }
    }
    EXPECT_TRUE(WaitFor([&] { return echo::ServedObject::Alive() == objectsBefore; })) << "the connection did not end";
    if (c.how != Leave::DropTcp && c.how != Leave::PartRecordThenDrop) {
      EXPECT_TRUE(client->Ended());
    }
    EXPECT_TRUE(AllParked()) << BusyWorkers() << " workers busy";
    EXPECT_TRUE(Echoes(*other, c.what));
  }
}

// A server whose connector goes closes its parked TLS connections: they end (their objects are
// released) and their clients' next calls fail.
TEST_F(TlsIdle, DroppingTheServerEndsItsParkedConnections) {
  const int objectsBefore = echo::ServedObject::Alive();
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(Connect());
    ASSERT_TRUE(clients.back()->Send(echo::MakeRequest(*clients.back(), 0, 'O'), true));
  }
  ASSERT_TRUE(AllParked());
  server_.connector.reset();
  EXPECT_TRUE(WaitFor([&] { return echo::ServedObject::Alive() == objectsBefore; }))
      << echo::ServedObject::Alive() - objectsBefore << " connections did not end";
  for (auto& client : clients) {
    EXPECT_FALSE(Echoes(*client, "after"));
    EXPECT_FALSE(client->IsConnected());
  }
  EXPECT_TRUE(AllParked());
}
