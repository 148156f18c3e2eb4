// SPDX-License-Identifier: MIT
// Client and server in one process over real sockets: Unix domain sockets (POSIX) or named pipes
// (Windows), and TCP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>

#include "testsupport.h"

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "echostub.h"
#include "ipc2/ipc2.h"

// Unix domain sockets only on POSIX systems: peer credentials and socket files need them.
#if defined(ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
#  define IPC2_HAS_UNIX_SOCKETS 1
#endif

namespace ipc2 = zyk::proglibs::ipc2;
namespace fs = std::filesystem;
using echo::MakeRequest;
using echo::ServedObject;
using echo::Text;
using ::testing::HasSubstr;

using testsupport::WaitFor;

namespace {

std::string UniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(++counter) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

enum class Transport { Unix, Pipe, Tcp };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Unix ? "Unix" : info.param == Transport::Pipe ? "Pipe" : "Tcp";
}

class Connection : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ipc2::Settings settings;
    settings.handshakeTimeoutMs = 300;
    ipc2::SetSettings(settings);
    component = UniqueName("ECHO");
    if (GetParam() == Transport::Unix) {
      dir = fs::temp_directory_path() / UniqueName("ipc2test");
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
      ipc2::SetEndpoint(component, "unix:" + (dir / "echo.sock").string());
    } else if (GetParam() == Transport::Pipe) {
      ipc2::SetEndpoint(component, "pipe:" + UniqueName("ipc2test-echo"));
    } else {
      ipc2::SetEndpoint(component, "tcp:127.0.0.1:0");
    }
    server.Register(component);
    endpoint = server.connector->ListeningEndpoint();
  }

  void TearDown() override {
    server.connector->UnregisterServerImpl();
    ipc2::SetEndpoint(component, "");
    ipc2::SetSettings(ipc2::Settings{});
    if (!dir.empty()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }

  std::shared_ptr<ipc2::ConnectionHandler> Connect() { return client->ConnectImpl(component, endpoint, {"echo"}); }

  std::string Echo(ipc2::ConnectionHandler& connection, const std::string& text, int32_t objectId = 0) {
    auto reply = connection.Send(MakeRequest(connection, objectId, 'E', text), true);
    return reply ? Text(reply) : "<no reply>";
  }

  // Serves again under `serverSettings` (a server keeps the settings of its registration); clients
  // made afterwards use the defaults again.
  void RegisterAgainWith(const ipc2::Settings& serverSettings) {
    const ipc2::Settings clientSettings = ipc2::GetSettings();
    server.connector->UnregisterServerImpl();
    ipc2::SetSettings(serverSettings);
    server.Register(component);
    endpoint = server.connector->ListeningEndpoint();
    ipc2::SetSettings(clientSettings);
  }

  std::string component;
  fs::path dir;
  std::string endpoint;
  echo::EchoServer server;
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
};

// A raw connection to the server, for peers that break the rules.
class RawPeer {
 public:
  explicit RawPeer(const std::string& endpoint) {
    if (endpoint.rfind("unix:", 0) == 0) {
#if defined(IPC2_HAS_UNIX_SOCKETS)
      unix_.emplace(context_);
      unix_->connect(asio::local::stream_protocol::endpoint(endpoint.substr(5)));
#endif
    } else if (endpoint.rfind("pipe:", 0) == 0) {
#if defined(_WIN32)
      const std::string path = "\\\\.\\pipe\\" + endpoint.substr(5);
      pipe_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(pipe_, INVALID_HANDLE_VALUE);
#endif
    } else {
      const auto colon = endpoint.rfind(':');
      tcp_.emplace(context_);
      tcp_->connect(asio::ip::tcp::endpoint(asio::ip::make_address(endpoint.substr(4, colon - 4)),
                                            static_cast<uint16_t>(std::stoi(endpoint.substr(colon + 1)))));
    }
  }

  ~RawPeer() {
#if defined(_WIN32)
    if (pipe_ != INVALID_HANDLE_VALUE) {
      CloseHandle(pipe_);
    }
#endif
  }

  void Send(const std::vector<uint8_t>& bytes) {
    asio::error_code ignored;
#if defined(IPC2_HAS_UNIX_SOCKETS)
    if (unix_) {
      asio::write(*unix_, asio::buffer(bytes), ignored);
      return;
    }
#endif
#if defined(_WIN32)
    if (pipe_ != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      if (!bytes.empty()) {
        WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
      }
      return;
    }
#endif
    asio::write(*tcp_, asio::buffer(bytes), ignored);
  }

  struct ReadFrame {
    uint8_t type = 0;
    uint32_t callId = 0;
    std::string payload;
  };

  // The next whole frame from the server; type 0 when the connection ended first.
  ReadFrame Next() {
    std::array<uint8_t, 9> header{};
    ReadFrame frame;
    if (!ReadExactly(header.data(), header.size())) {
      return frame;
    }
    const uint32_t length = Le32(header.data());
    std::string payload(length, '\0');
    if (!ReadExactly(payload.data(), payload.size())) {
      return frame;
    }
    frame.type = header[4];
    frame.callId = Le32(header.data() + 5);
    frame.payload = std::move(payload);
    return frame;
  }

  // Says hello for `component` and module "echo"; true when the server welcomes it.
  bool ShakeHands(const std::string& component) {
    std::vector<uint8_t> hello = {'I', 'P', 'C', '2'};
    PutLe32(hello, 1);
    PutLe32(hello, static_cast<uint32_t>(component.size()));
    hello.insert(hello.end(), component.begin(), component.end());
    PutLe32(hello, 1);
    PutLe32(hello, 4);
    hello.insert(hello.end(), {'e', 'c', 'h', 'o'});
    Send(FrameBytes(1, 0, hello));
    return Next().type == 2;
  }

  static void PutLe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }

  static std::vector<uint8_t> FrameBytes(uint8_t type, uint32_t callId, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame;
    PutLe32(frame, static_cast<uint32_t>(payload.size()));
    frame.push_back(type);
    PutLe32(frame, callId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }

  // A request frame for object `objectId`: operation byte, then `body`.
  static std::vector<uint8_t> RequestBytes(uint32_t callId, uint32_t objectId, char op, const std::string& body) {
    std::vector<uint8_t> payload;
    PutLe32(payload, objectId);
    payload.push_back(static_cast<uint8_t>(op));
    payload.insert(payload.end(), body.begin(), body.end());
    return FrameBytes(4, callId, payload);
  }

  // Ends both directions (safe beside a blocked write on another thread); the socket closes with the peer.
  void Shutdown() {
    asio::error_code ignored;
#if defined(IPC2_HAS_UNIX_SOCKETS)
    if (unix_) {
      unix_->shutdown(asio::socket_base::shutdown_both, ignored);
      return;
    }
#endif
    tcp_->shutdown(asio::socket_base::shutdown_both, ignored);
  }

  // True when the server closes the connection (reads until the end; bytes before it are ignored).
  bool ClosedByServer() {
    std::array<uint8_t, 256> buffer{};
#if defined(_WIN32)
    if (pipe_ != INVALID_HANDLE_VALUE) {
      DWORD read = 0;
      while (ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      }
      const DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
    }
#endif
    asio::error_code error;
    while (!error) {
#if defined(IPC2_HAS_UNIX_SOCKETS)
      if (unix_) {
        unix_->read_some(asio::buffer(buffer), error);
        continue;
      }
#endif
      tcp_->read_some(asio::buffer(buffer), error);
    }
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

 private:
  static uint32_t Le32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  }

  bool ReadExactly(void* out, size_t size) {
#if defined(_WIN32)
    if (pipe_ != INVALID_HANDLE_VALUE) {
      auto* bytes = static_cast<uint8_t*>(out);
      for (size_t done = 0; done < size;) {
        DWORD read = 0;
        if (!ReadFile(pipe_, bytes + done, static_cast<DWORD>(size - done), &read, nullptr) || read == 0) {
          return false;
        }
        done += read;
      }
      return true;
    }
#endif
    asio::error_code error;
#if defined(IPC2_HAS_UNIX_SOCKETS)
    if (unix_) {
      asio::read(*unix_, asio::buffer(out, size), error);
      return !error;
    }
#endif
    asio::read(*tcp_, asio::buffer(out, size), error);
    return !error;
  }

  asio::io_context context_;
#if defined(IPC2_HAS_UNIX_SOCKETS)
  std::optional<asio::local::stream_protocol::socket> unix_;
#endif
#if defined(_WIN32)
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
#endif
  std::optional<asio::ip::tcp::socket> tcp_;
};

}  // namespace

TEST_P(Connection, RepliesAndTheirAbsence) {
  auto connection = Connect();
  EXPECT_FALSE(connection->IsServer());
  EXPECT_EQ(connection->GetModuleId("echo"), 1);
  EXPECT_EQ(Echo(*connection, "hello"), "hello");

  auto empty = connection->Send(MakeRequest(*connection, 0, 'Z'), true);
  ASSERT_NE(empty, nullptr) << "a reply of 0 bytes is a real reply";
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(connection->Send(MakeRequest(*connection, 0, 'N'), true), nullptr);
  EXPECT_EQ(connection->Send(MakeRequest(*connection, 0, 'T'), true), nullptr);
  EXPECT_EQ(connection->Send(MakeRequest(*connection, 999, 'E', "x"), true), nullptr);
  // A request too short to hold an object id.
  auto stub = connection->Allocate(2);
  stub->Write("ab", 2);
  EXPECT_EQ(connection->Send(stub, true), nullptr);
  // None of that harmed the connection.
  EXPECT_EQ(Echo(*connection, "still here"), "still here");
  EXPECT_TRUE(connection->IsConnected());
}

// The message of the CallError that `send` throws, or "<no error>"; `cause`, when given, gets its cause.
std::string CallErrorOf(const std::function<void()>& send, ipc2::CallError::Cause* cause = nullptr) {
  try {
    send();
  } catch (const ipc2::CallError& error) {
    const std::string what = error.what();
    EXPECT_THAT(what, HasSubstr(error.GetEndpoint()));
    if (cause) *cause = error.GetCause();
    return what;
  }
  return "<no error>";
}

// Under IPC2_CALL_FAILURES=throw every call without a reply throws, saying why in one line that
// names the server; the connection serves the next call. By default they yield no reply, as
// RepliesAndTheirAbsence shows, and Call throws whatever the setting.
TEST_P(Connection, CallsWithoutReplyThrowSayingWhyWhenAskedTo) {
  for (const bool revealed : {false, true}) {
    SCOPED_TRACE(revealed ? "the server reveals exceptions" : "the server keeps them");
    ipc2::Settings serverSettings = ipc2::GetSettings();
    serverSettings.revealExceptions = revealed;
    serverSettings.maxFrameBytes = 1024;
    RegisterAgainWith(serverSettings);
    ipc2::Settings settings = ipc2::GetSettings();
    settings.callFailures = ipc2::CallFailures::Throw;
    ipc2::SetSettings(settings);
    auto connection = Connect();
    auto shortRequest = [&] {
      auto request = connection->Allocate(2);
      request->Write("ab", 2);
      return request;
    };
    using Cause = ipc2::CallError::Cause;
    struct Case {
      const char* name;
      std::function<std::shared_ptr<ipc2::ByteStream>()> request;
      std::string error;
      Cause cause = Cause::NoReply;
    };
    const Case cases[] = {
        {"no reply", [&] { return MakeRequest(*connection, 0, 'N'); },
         endpoint + " gave no reply: the server's object gave no reply"},
        {"an exception", [&] { return MakeRequest(*connection, 0, 'T'); },
         endpoint + " gave no reply: the server could not handle the request" +
             (revealed ? ": the echo stub was asked to fail" : "")},
        {"an unknown object", [&] { return MakeRequest(*connection, 999, 'E', "x"); },
         endpoint + " gave no reply: no object 999 on this connection"},
        {"a request too short for its object id", shortRequest,
         endpoint + " gave no reply: the request could not be decoded: read of 4 bytes past the end of the stream: 2 "
                    "bytes left"},
        {"over the server's largest frame", [&] { return MakeRequest(*connection, 0, 'E', std::string(4096, 'x')); },
         "request of 4101 bytes exceeds the largest frame of 1024 bytes that " + endpoint + " accepts; it was not sent",
         Cause::NotSent},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Cause cause = Cause::ConnectionLost;
      EXPECT_EQ(CallErrorOf([&] { connection->Send(c.request(), true); }, &cause), c.error);
      EXPECT_EQ(cause, c.cause);
      EXPECT_EQ(Echo(*connection, "next"), "next");
      // Call throws the same under either setting.
      ipc2::SetSettings(ipc2::Settings{});
      EXPECT_EQ(CallErrorOf([&] { connection->Call(c.request()); }), c.error);
      ipc2::SetSettings(settings);
    }
    // A request sent without waiting has no reply to miss.
    EXPECT_EQ(connection->Send(MakeRequest(*connection, 0, 'N'), false), nullptr);
    EXPECT_TRUE(connection->IsConnected());
    EXPECT_EQ(connection->LostReason(), "");
    connection->Close();
    EXPECT_EQ(connection->LostReason(), "this client closed the connection");
    EXPECT_EQ(CallErrorOf([&] { connection->Send(MakeRequest(*connection, 0, 'E', "x"), true); }),
              "the connection to " + endpoint + " was lost: this client closed the connection");
    ipc2::SetSettings(ipc2::Settings{});
  }
}

// A client of the older form (call id 0 in its Hello) gets what it always got: a Welcome of the
// older form, NoReply frames without payload, and a connection closed without a goodbye.
TEST_P(Connection, AClientOfTheOlderFormGetsWhatItAlwaysGot) {
  ipc2::Settings settings = ipc2::GetSettings();
  settings.maxFrameBytes = 1024;
  settings.revealExceptions = true;
  RegisterAgainWith(settings);
  RawPeer peer(endpoint);
  std::vector<uint8_t> hello = {'I', 'P', 'C', '2'};
  RawPeer::PutLe32(hello, 1);
  RawPeer::PutLe32(hello, static_cast<uint32_t>(component.size()));
  hello.insert(hello.end(), component.begin(), component.end());
  RawPeer::PutLe32(hello, 1);
  RawPeer::PutLe32(hello, 4);
  hello.insert(hello.end(), {'e', 'c', 'h', 'o'});
  peer.Send(RawPeer::FrameBytes(1, 0, hello));
  const RawPeer::ReadFrame welcome = peer.Next();
  ASSERT_EQ(welcome.type, 2);
  EXPECT_EQ(welcome.callId, 0u);
  // Version, component, one module with its id, the checksum: nothing after it.
  EXPECT_EQ(welcome.payload.size(), 4 + 4 + component.size() + 4 + 4 + 4 + 1 + 4 + 32);
  uint32_t callId = 0;
  for (const char op : {'N', 'T'}) {
    peer.Send(RawPeer::RequestBytes(++callId, 0, op, ""));
    const RawPeer::ReadFrame answer = peer.Next();
    EXPECT_EQ(answer.type, 6);
    EXPECT_EQ(answer.callId, callId);
    EXPECT_EQ(answer.payload, "");
  }
  peer.Send(RawPeer::RequestBytes(++callId, 77, 'E', "x"));
  EXPECT_EQ(peer.Next().payload, "");
  peer.Send(RawPeer::RequestBytes(++callId, 0, 'E', std::string(2000, 'x')));
  EXPECT_EQ(peer.Next().type, 0) << "closed, with no goodbye";
}

TEST_P(Connection, LargeRequestsAndRepliesArriveWhole) {
  auto connection = Connect();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 7);
  }
  EXPECT_EQ(Echo(*connection, big), big);
}

TEST_P(Connection, EachOfEightThreadsGetsItsOwnReplies) {
  auto connection = Connect();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
        if (Echo(*connection, text) != text) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
}

// Requests that reach the server in one piece are served one after another in their order, and every
// one is answered under its own call id in that order, whatever its answer is.
TEST_P(Connection, RequestsArrivingTogetherAreServedAndAnsweredInOrder) {
  if (GetParam() == Transport::Pipe) {
    // The raw peer writes every request before it reads a reply: a pipe's small buffer would hold
    // both sides' writes. The server loop under test is the same for every transport.
    GTEST_SKIP() << "needs a raw peer that reads while it writes";
  }
  constexpr uint8_t kReply = 5;
  constexpr uint8_t kNoReply = 6;
  const struct {
    uint32_t objectId;
    char op;
    std::string body;
    uint8_t answer;
    std::string reply;
  } cases[] = {
      {0, 'E', "first", kReply, "first"},
      {0, 'N', "", kNoReply, ""},
      {0, 'E', std::string(70000, 'L'), kReply, std::string(70000, 'L')},  // beyond one read buffer
      {0, 'T', "", kNoReply, ""},
      {0, 'Z', "", kReply, ""},
      {777, 'E', "no such object", kNoReply, ""},
      {0, 'E', "last", kReply, "last"},
  };
  RawPeer peer(endpoint);
  ASSERT_TRUE(peer.ShakeHands(component));
  std::vector<uint8_t> together;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto frame = RawPeer::RequestBytes(static_cast<uint32_t>(round * 100 + i + 1), cases[i].objectId,
                                               cases[i].op, cases[i].body);
      together.insert(together.end(), frame.begin(), frame.end());
    }
  }
  peer.Send(together);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", request " + std::to_string(i));
      const auto frame = peer.Next();
      EXPECT_EQ(frame.callId, round * 100 + i + 1);
      EXPECT_EQ(frame.type, cases[i].answer);
      EXPECT_EQ(frame.payload, cases[i].reply);
    }
  }
  EXPECT_EQ(Echo(*Connect(), "others still served"), "others still served");
}

// Requests that arrive together are served in their order, and each reply is written as soon as its
// request is answered: a quick call's reply reaches its caller while a slow call sent after it still
// runs (it used to wait for the slow one, and never came back when the slow one waited for the quick
// one's caller), and a call sent after a slow one waits for it.
TEST_P(Connection, FinishedReplyIsNotHeldWhileALaterRequestRuns) {
  auto& gate = echo::Gate::Instance();
  for (const char* order : {"EG", "GE"}) {  // 'E' answers at once, 'G' waits at the gate
    SCOPED_TRACE(order);
    gate.Close();
    RawPeer peer(endpoint);
    ASSERT_TRUE(peer.ShakeHands(component));
    std::vector<uint8_t> together = RawPeer::RequestBytes(1, 0, order[0], "first");
    const auto second = RawPeer::RequestBytes(2, 0, order[1], "second");
    together.insert(together.end(), second.begin(), second.end());
    // Opens the gate if the first reply does not come while it is closed, so that a held reply
    // fails the test instead of hanging it.
    std::atomic<bool> openedByTimeout{false};
    std::promise<void> firstReplyRead;
    auto opener = std::async(std::launch::async, [&, done = firstReplyRead.get_future()] {
      if (done.wait_for(std::chrono::seconds(3)) == std::future_status::timeout) {
        openedByTimeout = true;
        gate.Open();
      }
    });
    peer.Send(together);
    if (order[0] == 'G') {
      // The slow call came first: the quick one waits for it, and both are answered in order.
      ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
      gate.Open();
    }
    const auto first = peer.Next();
    firstReplyRead.set_value();
    opener.get();
    EXPECT_EQ(first.callId, 1u);
    EXPECT_EQ(first.payload, "first");
    EXPECT_FALSE(openedByTimeout) << "the first reply waited for the call after it";
    if (order[0] == 'E') {
      EXPECT_TRUE(WaitFor([&] { return gate.Waiting() == 1; })) << "the slow call runs on while its reply is awaited";
      gate.Open();
    }
    const auto later = peer.Next();
    EXPECT_EQ(later.callId, 2u);
    EXPECT_EQ(later.payload, "second");
  }
}

// A client that sends a long run of requests and leaves without reading its replies: the server's
// writes of the batched replies fail part way, and that connection ends (its objects released)
// while other connections keep being served.
TEST_P(Connection, ClientLeavingDuringABatchOfRepliesEndsOnlyItsConnection) {
  if (GetParam() == Transport::Pipe) {
    // The raw peer's pipe handle is synchronous: it cannot be shut down beside its own blocked
    // write. The server loop under test is the same for every transport; TCP covers it here.
    GTEST_SKIP() << "needs a raw peer that can shut down beside a blocked write";
  }
  ASSERT_TRUE(WaitFor([] { return ServedObject::Alive() == 1; }));
  auto good = Connect();
  {
    RawPeer peer(endpoint);
    ASSERT_TRUE(peer.ShakeHands(component));
    std::vector<uint8_t> requests = RawPeer::RequestBytes(1, 0, 'O', "");
    for (uint32_t id = 2; id < 400; ++id) {
      const auto frame = RawPeer::RequestBytes(id, 0, 'E', std::string(8000, 'x'));
      requests.insert(requests.end(), frame.begin(), frame.end());
    }
    std::thread sender([&] { peer.Send(requests); });
    ASSERT_TRUE(WaitFor([] { return ServedObject::Alive() == 2; })) << "the first request was never served";
    peer.Shutdown();
    sender.join();
  }
  EXPECT_TRUE(WaitFor([] { return ServedObject::Alive() == 1; })) << "the connection did not end";
  EXPECT_EQ(Echo(*good, "still here"), "still here");
}

// The slow call is held at the gate until the other connection's call has been answered, so the
// fast call always arrives while the slow one is in the implementation.
TEST_P(Connection, SlowCallOnOneConnectionDoesNotHoldUpAnother) {
  auto slow = Connect();
  auto fast = Connect();
  auto& gate = echo::Gate::Instance();
  gate.Close();
  std::string slowReply;
  std::thread caller([&] {
    auto reply = slow->Send(MakeRequest(*slow, 0, 'G', "late"), true);
    slowReply = reply ? echo::Text(reply) : "<no reply>";
  });
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; })) << "the slow call never reached the server";
  EXPECT_EQ(Echo(*fast, "quick"), "quick");
  // Still at the gate: the fast call did not wait for the gate to give up.
  EXPECT_EQ(gate.Waiting(), 1) << "the other connection was served only after the slow call";
  gate.Open();
  caller.join();
  EXPECT_EQ(slowReply, "late");
}

// What a stub hands over with DropAfterReply is destroyed only once the reply is written: the
// client has its reply while the destructor is held at the gate. It is gone before the next request
// of the connection is answered. A client's handler drops such values at once.
TEST_P(Connection, ValuesKeptForAfterTheReplyAreDroppedAfterItAndBeforeTheNextRequest) {
  auto connection = Connect();
  auto& gate = echo::Gate::Instance();
  gate.Close();
  auto reply = connection->Send(MakeRequest(*connection, 0, 'D', "answered"), true);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(echo::Text(reply), "answered");
  EXPECT_TRUE(WaitFor([&] { return gate.Waiting() == 1; })) << "dropped before the reply was written";
  EXPECT_EQ(echo::DroppedLate::Alive(), 1);
  gate.Open();
  EXPECT_EQ(Echo(*connection, "next"), "next");
  EXPECT_EQ(echo::DroppedLate::Alive(), 0);

  auto kept = std::make_shared<int>(7);
  std::weak_ptr<int> watch = kept;
  connection->DropAfterReply(std::move(kept));
  EXPECT_TRUE(watch.expired()) << "a client handler writes no reply and keeps nothing";
  ipc2::ConnectionHandler unconnected(true);
  kept = std::make_shared<int>(8);
  watch = kept;
  unconnected.DropAfterReply(std::move(kept));
  EXPECT_TRUE(watch.expired()) << "a handler serving no connection keeps nothing";
}

TEST_P(Connection, ClosedClientConnectionReleasesTheServedObjects) {
  // Connections of earlier tests end on their servers' threads; let their objects go first, so that
  // only this test's root object is alive.
  ASSERT_TRUE(WaitFor([] { return ServedObject::Alive() == 1; }));
  const int before = 1;
  auto connection = Connect();
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(connection->Send(MakeRequest(*connection, 0, 'O'), true), nullptr);
  }
  EXPECT_EQ(ServedObject::Alive(), before + 3);
  connection.reset();  // the last holder: the connection closes
  EXPECT_TRUE(WaitFor([&] { return ServedObject::Alive() == before; }));
}

TEST_P(Connection, ObjectsMadeOnTheServerAreReachableByTheirIds) {
  auto connection = Connect();
  auto reply = connection->Send(MakeRequest(*connection, 0, 'O'), true);
  ASSERT_NE(reply, nullptr);
  const int32_t id = ipc2::IntMarshaller::Decode(reply, connection);
  EXPECT_GT(id, 0);
  EXPECT_EQ(Echo(*connection, "to the object", id), "to the object");
}

TEST_P(Connection, HostilePeersAreClosedAndOthersKeepBeingServed) {
  auto good = Connect();
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0}},
      {"truncated frame", {100, 0, 0, 0, 1, 0, 0, 0, 0, 'I', 'P'}},
      {"request before the handshake", {5, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 'E'}},
      {"broken hello", {4, 0, 0, 0, 1, 0, 0, 0, 0, 'X', 'X', 'X', 'X'}},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(endpoint);
    peer.Send(c.bytes);
    EXPECT_TRUE(peer.ClosedByServer());
    EXPECT_EQ(Echo(*good, c.name), c.name);
  }
  auto fresh = Connect();
  EXPECT_EQ(Echo(*fresh, "new client"), "new client");
}

TEST_P(Connection, HandshakeChecksComponentAndModules) {
  try {
    client->ConnectImpl(component, endpoint, {"echo", "unknown"});
    FAIL() << "an unknown module must be refused";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("server refused: module unknown"));
  }
  EXPECT_THROW(client->ConnectImpl("OTHER", endpoint, {"echo"}), ipc2::ConnectError);
}

// One rule for every client: the checksum a connector would announce as a server changes nothing
// about what it accepts as a client (a process that also served used to refuse other checksums).
TEST_P(Connection, ClientsConnectWhateverChecksumTheirConnectorHolds) {
  for (const char* checksum : {"", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "0123456789ABCDEF0123456789ABCDEF"}) {
    SCOPED_TRACE(checksum);
    client->SetProtocolChecksum(checksum);
    EXPECT_EQ(Echo(*Connect(), "echo"), "echo");
  }
}

// Registering again on the same endpoint keeps the listening socket: connects made meanwhile all
// succeed, and a connection made before keeps its root object.
TEST_P(Connection, RegisteringAgainKeepsTheEndpointAndOpenConnections) {
  auto early = Connect();
  ASSERT_EQ(Echo(*early, "root"), "root");
  std::atomic<bool> done{false};
  std::atomic<int> connects{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      auto connector = std::make_shared<ipc2::Connector>();
      while (!done) {
        try {
          auto connection = connector->ConnectImpl(component, endpoint, {"echo"});
          auto reply = connection->Send(MakeRequest(*connection, 0, 'E', "x"), true);
          ++(reply ? connects : failures);
        } catch (const ipc2::ConnectError&) {
          ++failures;
        }
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    server.Register(component);
    const int seen = connects;
    ASSERT_TRUE(WaitFor([&] { return connects > seen || failures > 0; }));
  }
  done = true;
  for (auto& thread : clients) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.connector->ListeningEndpoint(), endpoint);
  EXPECT_EQ(Echo(*early, "still root"), "still root");
}

// A call that timed out once came back as if answered, with the connection still up: callers took
// unanswered calls for answered ones.
TEST_P(Connection, CallTimeoutClosesTheConnectionForEveryCaller) {
  ipc2::Settings settings = ipc2::GetSettings();
  settings.callTimeoutMs = 200;
  ipc2::SetSettings(settings);
  auto connection = Connect();
  ASSERT_EQ(Echo(*connection, "before"), "before");
  std::string body(4, '\0');
  const int32_t ms = 2000;
  std::memcpy(body.data(), &ms, 4);
  // Two slow callers at once: one reads the socket, the other waits for it; both time out.
  std::vector<std::future<std::shared_ptr<ipc2::ByteStream>>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::async(std::launch::async,
                              [&] { return connection->Send(MakeRequest(*connection, 0, 'S', body + "late"), true); }));
  }
  for (auto& reply : slow) {
    EXPECT_EQ(reply.get(), nullptr);
  }
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->LostReason(), "a call got no reply within 200 ms (IPC2_CALL_TIMEOUT_MS)");
  // Later calls see the lost connection at once, however long the server would have taken.
  EXPECT_EQ(Echo(*connection, "after"), "<no reply>");
  EXPECT_EQ(Echo(*Connect(), "new connection"), "new connection");
  // The call that timed out says so, with the time it waited.
  auto again = Connect();
  EXPECT_EQ(CallErrorOf([&] { again->Call(MakeRequest(*again, 0, 'S', body + "late")); }),
            "no reply from " + endpoint + " within 200 ms (IPC2_CALL_TIMEOUT_MS); the connection is closed");
}

// Timeouts beyond the clock's range once overflowed into the past, so every call and handshake
// failed at once; they mean no limit.
TEST_P(Connection, TimeoutsTooLongForTheClockMeanNoLimit) {
  for (const int64_t ms : {int64_t{10'000'000'000'000}, INT64_MAX}) {
    SCOPED_TRACE(ms);
    ipc2::Settings settings = ipc2::GetSettings();
    settings.callTimeoutMs = ms;
    settings.handshakeTimeoutMs = ms;
    RegisterAgainWith(settings);
    ipc2::SetSettings(settings);
    auto connection = Connect();
    std::string body(4, '\0');
    const int32_t sleepMs = 50;
    std::memcpy(body.data(), &sleepMs, 4);
    auto reply = connection->Send(MakeRequest(*connection, 0, 'S', body + "slow"), true);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(Text(reply), "slow");
    EXPECT_TRUE(connection->IsConnected());
  }
}

TEST_P(Connection, ClosedConnectionYieldsEmptyRepliesAtOnce) {
  auto connection = Connect();
  connection->Close();
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->Send(MakeRequest(*connection, 0, 'E', "x"), true), nullptr);
}

TEST_P(Connection, UnregisterStopsNewConnectionsWhileOpenOnesKeepTheirObjects) {
  auto connection = Connect();
  auto reply = connection->Send(MakeRequest(*connection, 0, 'O'), true);
  ASSERT_NE(reply, nullptr);
  const int32_t id = ipc2::IntMarshaller::Decode(reply, connection);
  auto withoutRoot = Connect();  // connected, but has not asked for its root object yet
  server.connector->UnregisterServerImpl();
  EXPECT_EQ(server.connector->ListeningEndpoint(), "");
  EXPECT_THROW(Connect(), ipc2::ConnectError);
  // The root stub this connection already holds still serves it; a connection without one would
  // need the registration, which is gone.
  EXPECT_EQ(Echo(*connection, "root"), "root");
  EXPECT_EQ(Echo(*connection, "object", id), "object");
  EXPECT_EQ(withoutRoot->Send(MakeRequest(*withoutRoot, 0, 'E', "x"), true), nullptr);
  EXPECT_TRUE(withoutRoot->IsConnected());
  if (GetParam() == Transport::Unix) {
    EXPECT_FALSE(fs::exists(dir / "echo.sock"));
  }
}

TEST_P(Connection, ServedEndpointNamesThePortTakenUntilUnregistered) {
  EXPECT_EQ(ipc2::ServedEndpoint(component), endpoint);
  if (GetParam() == Transport::Tcp) {
    EXPECT_THAT(endpoint, ::testing::StartsWith("tcp:127.0.0.1:"));
    EXPECT_THAT(endpoint, ::testing::Not(::testing::EndsWith(":0")));
  }
  EXPECT_EQ(ipc2::ServedEndpoint(component + "_OTHER"), "");
  server.connector->UnregisterServerImpl();
  EXPECT_EQ(ipc2::ServedEndpoint(component), "");
}

TEST_P(Connection, SecondServerOnALiveEndpointIsRefusedNamingIt) {
  echo::EchoServer second;
  ipc2::SetEndpoint(component, endpoint);
  try {
    second.Register(component);
    FAIL() << "a live endpoint must not be taken over";
  } catch (const ipc2::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(endpoint));
  }
  EXPECT_EQ(Echo(*Connect(), "first server"), "first server");
}

TEST_P(Connection, ConnectionsOverTheLimitAreRefusedUntilOneEnds) {
  ipc2::Settings settings = ipc2::GetSettings();
  settings.maxConnections = 2;
  RegisterAgainWith(settings);
  auto first = Connect();
  auto second = Connect();
  try {
    Connect();
    FAIL() << "a third connection must be refused";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_THAT(e.what(), HasSubstr("server refused: the server is full (2 connections)"));
  }
  EXPECT_EQ(Echo(*first, "still served"), "still served");
  first.reset();  // its server thread ends on its own time
  std::shared_ptr<ipc2::ConnectionHandler> third;
  EXPECT_TRUE(WaitFor([&] {
    try {
      third = Connect();
      return true;
    } catch (const ipc2::ConnectError&) {
      return false;
    }
  }));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(Echo(*third, "third"), "third");
  EXPECT_EQ(Echo(*second, "second"), "second");
}

// By default a request over the server's limit still goes out and the server closes the
// connection, saying why; a client that throws on failures does not send it (see
// CallsWithoutReplyThrowSayingWhyWhenAskedTo).
TEST_P(Connection, FrameOverTheServersLimitClosesOnlyThatConnection) {
  ipc2::Settings settings = ipc2::GetSettings();
  settings.maxFrameBytes = 1024;
  RegisterAgainWith(settings);
  auto good = Connect();
  auto greedy = Connect();  // the client's own limit is the default
  EXPECT_EQ(greedy->Send(MakeRequest(*greedy, 0, 'E', std::string(4096, 'x')), true), nullptr);
  EXPECT_TRUE(WaitFor([&] { return !greedy->IsConnected(); }));
  EXPECT_EQ(greedy->LostReason(),
            "the server closed the connection: frame of 4101 bytes exceeds the largest frame of 1024");
  EXPECT_EQ(Echo(*good, std::string(900, 'y')), std::string(900, 'y'));
  EXPECT_EQ(Echo(*Connect(), "new client"), "new client");
}

#if defined(IPC2_HAS_UNIX_SOCKETS)
INSTANTIATE_TEST_SUITE_P(Transports, Connection, ::testing::Values(Transport::Unix, Transport::Tcp), TransportName);
#elif defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Transports, Connection, ::testing::Values(Transport::Pipe, Transport::Tcp), TransportName);
#else
INSTANTIATE_TEST_SUITE_P(Transports, Connection, ::testing::Values(Transport::Tcp), TransportName);
#endif

TEST(Connect, NobodyListeningGivesConnectErrorNamingTheEndpoint) {
  const auto dir = fs::temp_directory_path() / UniqueName("ipc2none");
#if defined(IPC2_HAS_UNIX_SOCKETS)
  const std::string endpoint = "unix:" + (dir / "NOBODY.sock").string();
#elif defined(_WIN32)
  const std::string endpoint = "pipe:" + UniqueName("ipc2none");
#else
  const std::string endpoint = "tcp:127.0.0.1:1";
#endif
  auto connector = std::make_shared<ipc2::Connector>();
  try {
    connector->ConnectImpl("NOBODY", endpoint, {"echo"});
    FAIL() << "connecting to nobody must throw";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()), "no server at " + endpoint);
  }
}

// A host name once failed as "not a numeric IP address", which did not say that localhost works
// and other names are never looked up.
TEST(Connect, AHostNameSaysThatNamesAreNotLookedUp) {
  const std::string expected =
      ": \"nosuchhost.invalid\" is not an IP address; HOST is an IPv4 or [IPv6] address or localhost (host names "
      "are not looked up)";
  auto connector = std::make_shared<ipc2::Connector>();
  try {
    connector->ConnectImpl("NOBODY", "tcp:nosuchhost.invalid:80", {"echo"});
    ADD_FAILURE() << "a host name cannot be connected to";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot connect to tcp:nosuchhost.invalid:80" + expected);
  }
  echo::EchoServer server;
  const std::string component = UniqueName("NAMED");
  ipc2::SetEndpoint(component, "tcp:nosuchhost.invalid:0");
  try {
    server.Register(component);
    ADD_FAILURE() << "a host name cannot be listened on";
  } catch (const ipc2::Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot listen on tcp:nosuchhost.invalid:0" + expected);
  }
  // localhost is the one name, and it is 127.0.0.1.
  ipc2::SetEndpoint(component, "tcp:localhost:0");
  server.Register(component);
  EXPECT_THAT(ipc2::ServedEndpoint(component), ::testing::StartsWith("tcp:127.0.0.1:"));
  server.connector->UnregisterServerImpl();
  ipc2::SetEndpoint(component, "");
}

// The port was once always said to have a server listening, also when only a socket that was
// still closing held it.
TEST(Listen, PortHeldByASocketThatDoesNotListenIsSaidToBeInUse) {
  asio::io_context context;
  asio::ip::tcp::socket holder(context);
  holder.open(asio::ip::tcp::v4());
  holder.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string endpoint = "tcp:127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  echo::EchoServer server;
  const std::string component = UniqueName("HELD");
  ipc2::SetEndpoint(component, endpoint);
  try {
    server.Register(component);
    ADD_FAILURE() << "a port held by another socket cannot be listened on";
  } catch (const ipc2::Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot listen on " + endpoint + ": the port is in use"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("already listening")));
  }
  ipc2::SetEndpoint(component, "");
}

TEST(Endpoints, OverrideEnvironmentAndDefaultsResolveInThatOrder) {
  EXPECT_THROW(ipc2::SetEndpoint("X", "http://nowhere"), ipc2::Error);
  EXPECT_THROW(ipc2::SetEndpoint("X", "tcp:host"), ipc2::Error);
  EXPECT_THROW(ipc2::SetEndpoint("X", "tcp:host:70000"), ipc2::Error);
  ipc2::SetEndpoint("RESOLVETEST", "tcp:127.0.0.1:4000");
  EXPECT_EQ(ipc2::ResolveEndpoint("RESOLVETEST"), "tcp:127.0.0.1:4000");
  ipc2::SetEndpoint("RESOLVETEST", "");
#if defined(_WIN32)
  // A pipe of this user's own: "pipe:ipc2-<SID>-RESOLVETEST", and never a TCP port.
  EXPECT_THAT(ipc2::ResolveEndpoint("RESOLVETEST"), ::testing::MatchesRegex("pipe:ipc2-S-1-.+-RESOLVETEST"));
#else
  EXPECT_THAT(ipc2::ResolveEndpoint("RESOLVETEST"), ::testing::EndsWith("/RESOLVETEST.sock"));
#endif
}
