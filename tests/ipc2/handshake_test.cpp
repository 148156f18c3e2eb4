// SPDX-License-Identifier: MIT
// Both halves of the handshake, the client channel and a whole server connection, over in-memory
// sockets (tests/support/memorysockets.h): the protocol logic without the operating system. The
// same paths over real sockets and processes are in connection_test, process_test and
// peerprocess_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection/clientchannel.h"
#include "connection/connectionparts.h"
#include "connection/frameio.h"
#include "connection/handshake.h"
#include "connection/streampool.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "ipc2/requestenvelope.h"
#include "memorysockets.h"
#include "server/server.h"
#include "server/serverconnection.h"
#include "wire/framing.h"

namespace ipc2 = zyk::proglibs::ipc2;
namespace detail = zyk::proglibs::ipc2::detail;
using ::testing::HasSubstr;

namespace {

constexpr int64_t kTimeoutMs = 5000;

std::vector<std::string> Modules(size_t count) {
  std::vector<std::string> modules;
  for (size_t i = 0; i < count; ++i) modules.push_back("m" + std::to_string(i));
  return modules;
}

constexpr int64_t kServersLargestFrame = 4096;

// One handshake: the client half on this thread, the server half (offering ECHO with modules a, b,
// c) on another.
struct HandshakeRun {
  std::optional<detail::Accepted> server;
  std::optional<detail::Welcomed> client;
  std::string clientError;

  std::optional<detail::ModuleIds> ServerIds() const {
    return server ? std::optional(server->moduleIds) : std::nullopt;
  }
  std::optional<detail::ModuleIds> ClientIds() const {
    return client ? std::optional(client->moduleIds) : std::nullopt;
  }

  static HandshakeRun Run(const std::string& component, const std::vector<std::string>& modules) {
    auto sockets = testsupport::MakeMemorySocketPair();
    detail::StreamPool clientStreams;
    detail::StreamPool serverStreams;
    detail::FrameReader clientReader(*sockets.client, clientStreams);
    detail::FrameReader serverReader(*sockets.server, serverStreams);
    const std::string served = "ECHO";
    const std::string checksum = "sum";
    const detail::ModuleIds servedIds = detail::NumberModules({"a", "b", "c"});
    HandshakeRun result;
    auto serverSide = std::async(std::launch::async, [&] {
      auto ids = detail::ShakeHandsAsServer(*sockets.server, serverReader,
                                            detail::Offer{served, checksum, servedIds, kServersLargestFrame},
                                            detail::DeadlineAfter(kTimeoutMs), kTimeoutMs);
      sockets.server->Shutdown();  // a server closes after a refusal; after a welcome it ends the test
      return ids;
    });
    try {
      result.client =
          detail::ShakeHandsAsClient(*sockets.client, clientReader, "memory:server", component, modules, kTimeoutMs);
    } catch (const ipc2::ConnectError& e) {
      result.clientError = e.what();
    }
    sockets.client->Shutdown();
    result.server = serverSide.get();
    return result;
  }
};

TEST(Handshake, NumbersTheModulesAskedForOrRefuses) {
  struct Case {
    const char* name;
    std::string component;
    std::vector<std::string> modules;
    std::optional<detail::ModuleIds> ids;  // empty: refused
    const char* error;
  };
  const Case cases[] = {
      {"modules in the client's order", "ECHO", {"c", "a"}, detail::ModuleIds{{"c", 3}, {"a", 1}}, ""},
      {"no modules", "ECHO", {}, detail::ModuleIds{}, ""},
      {"another component", "OTHER", {"a"}, std::nullopt, "server refused: this server serves ECHO, not OTHER"},
      {"a module not served", "ECHO", {"a", "z"}, std::nullopt, "server refused: module z is not served by ECHO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HandshakeRun run = HandshakeRun::Run(c.component, c.modules);
    EXPECT_EQ(run.ServerIds(), c.ids);
    EXPECT_EQ(run.ClientIds(), c.ids);
    EXPECT_THAT(run.clientError, HasSubstr(c.error));
    if (run.client && run.server) {
      // Both sides of this runtime speak the reasons form, and the client learns the server's limit.
      EXPECT_TRUE(run.server->clientReadsReasons);
      EXPECT_TRUE(run.client->serverSendsReasons);
      EXPECT_EQ(run.client->serverLargestFrame, kServersLargestFrame);
    }
  }
}

// The limit is checked before anything is sent: the server sees no hello at all.
TEST(Handshake, ModuleLimitIsCheckedOnceBeforeTheHello) {
  EXPECT_EQ(detail::NumberModules(Modules(255)).back().second, 255);
  EXPECT_THROW(detail::NumberModules(Modules(256)), ipc2::Error);

  const HandshakeRun run = HandshakeRun::Run("ECHO", Modules(256));
  EXPECT_THAT(run.clientError, HasSubstr("256 modules given, at most 255"));
  EXPECT_FALSE(run.server.has_value());

  // A registration of too many modules is refused the same way.
  auto connector = std::make_shared<ipc2::Connector>();
  try {
    connector->RegisterServerImpl(
        "ECHO", false, "Echo", nullptr,
        [](void*, int32_t, std::shared_ptr<ipc2::ConnectionHandler>) { return nullptr; }, Modules(256));
    ADD_FAILURE() << "registered 256 modules";
  } catch (const ipc2::ProtocolError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot serve ECHO: 256 modules given, at most 255"));
  }
}

// A server that says nothing, or closes, leaves the client with an error that says which.
TEST(Handshake, ClientReportsASilentOrClosingServer) {
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "closes" : "silent");
    auto sockets = testsupport::MakeMemorySocketPair();
    detail::StreamPool streams;
    detail::FrameReader reader(*sockets.client, streams);
    if (closes) {
      sockets.server->Shutdown();
    }
    try {
      detail::ShakeHandsAsClient(*sockets.client, reader, "memory:server", "ECHO", {"a"}, 50);
      ADD_FAILURE() << "no error";
    } catch (const ipc2::ConnectError& e) {
      EXPECT_THAT(e.what(), HasSubstr(closes ? "the connection closed during the handshake"
                                             : "did not complete the handshake within 50 ms"));
    }
  }
}

// A server answers nothing but a hello: another first frame, or none in time, ends the connection
// without a welcome.
TEST(Handshake, ServerEndsOnAnythingButAHello) {
  for (const bool sendsRequest : {false, true}) {
    SCOPED_TRACE(sendsRequest ? "a request first" : "nothing in time");
    auto sockets = testsupport::MakeMemorySocketPair();
    detail::StreamPool streams;
    detail::FrameReader reader(*sockets.server, streams);
    if (sendsRequest) {
      const uint8_t body[4] = {};
      ASSERT_TRUE(detail::WriteFrame(*sockets.client, detail::FrameType::Request, 1, body, sizeof body));
    }
    const detail::ModuleIds served = detail::NumberModules({"a"});
    const std::string component = "ECHO";
    const std::string checksum;
    EXPECT_FALSE(detail::ShakeHandsAsServer(*sockets.server, reader, detail::Offer{component, checksum, served, 1024},
                                            detail::DeadlineAfter(50), 50)
                     .has_value());
    EXPECT_FALSE(sockets.client->WaitReadable(0));  // nothing written back
  }
}

// Peers of the older form (call id 0 in the handshake, no reasons) meet peers of this one: a server
// answers an older client in the older form byte for byte, and a client takes an older server's
// Welcome without learning a limit.
TEST(Handshake, EitherSideMayBeOfTheOlderForm) {
  const detail::ModuleIds served = detail::NumberModules({"a", "b"});
  const std::string component = "ECHO";
  const std::string checksum = "sum";
  {
    SCOPED_TRACE("an older client");
    auto sockets = testsupport::MakeMemorySocketPair();
    detail::StreamPool streams;
    detail::FrameReader serverReader(*sockets.server, streams);
    const auto hello = detail::EncodeHello(detail::Hello{1, "ECHO", {"b"}});
    ASSERT_TRUE(detail::WriteFrame(*sockets.client, detail::FrameType::Hello, 0, hello.data(), hello.size()));
    const auto accepted = detail::ShakeHandsAsServer(*sockets.server, serverReader,
                                                     detail::Offer{component, checksum, served, kServersLargestFrame},
                                                     detail::DeadlineAfter(kTimeoutMs), kTimeoutMs);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_FALSE(accepted->clientReadsReasons);
    detail::FrameReader clientReader(*sockets.client, streams);
    const detail::Frame welcome = clientReader.Next(1024, detail::DeadlineAfter(kTimeoutMs));
    ASSERT_EQ(welcome.status, detail::Frame::Status::Ok);
    EXPECT_EQ(welcome.header.type, static_cast<uint8_t>(detail::FrameType::Welcome));
    EXPECT_EQ(welcome.header.callId, 0u);
    const std::vector<uint8_t> older = detail::EncodeWelcome(detail::Welcome{1, "ECHO", {{"b", 2}}, "sum", {}});
    EXPECT_EQ(std::vector<uint8_t>(welcome.payload->Data(), welcome.payload->Data() + welcome.payload->Size()), older);
  }
  {
    SCOPED_TRACE("an older server");
    auto sockets = testsupport::MakeMemorySocketPair();
    detail::StreamPool streams;
    detail::FrameReader clientReader(*sockets.client, streams);
    auto olderServer = std::async(std::launch::async, [&] {
      detail::FrameReader serverReader(*sockets.server, streams);
      const detail::Frame hello = serverReader.Next(1024, detail::DeadlineAfter(kTimeoutMs));
      const auto welcome = detail::EncodeWelcome(detail::Welcome{1, "ECHO", {{"a", 1}}, "", {}});
      detail::WriteFrame(*sockets.server, detail::FrameType::Welcome, 0, welcome.data(), welcome.size());
      return hello.header.callId;
    });
    const detail::Welcomed welcomed =
        detail::ShakeHandsAsClient(*sockets.client, clientReader, "memory:server", "ECHO", {"a"}, kTimeoutMs);
    EXPECT_EQ(olderServer.get(), detail::kHandshakeReasons) << "the client asks for reasons";
    EXPECT_EQ(welcomed.moduleIds, (detail::ModuleIds{{"a", 1}}));
    EXPECT_FALSE(welcomed.serverSendsReasons);
    EXPECT_EQ(welcomed.serverLargestFrame, 0);
  }
}

// An accepted socket admits its peer by the user the transport read: the default of the seam.
TEST(Handshake, AcceptedSocketAdmitsByThePeersUser) {
  EXPECT_FALSE(testsupport::MakeMemorySocketPair().server->Open(kTimeoutMs).has_value());  // no user: TCP
  EXPECT_FALSE(testsupport::MakeMemorySocketPair({true, detail::CurrentUser()}).server->Open(kTimeoutMs).has_value());
  const auto refusal = testsupport::MakeMemorySocketPair({true, "4242"}).server->Open(kTimeoutMs);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_THAT(*refusal, HasSubstr("4242"));
  EXPECT_THAT(*testsupport::MakeMemorySocketPair({true, std::nullopt}).server->Open(kTimeoutMs),
              HasSubstr("cannot be read"));
}

// --- the client channel ---

std::shared_ptr<ipc2::ByteStream> Bytes(const std::string& text) {
  return std::make_shared<ipc2::ByteStream>(text.data(), static_cast<int32_t>(text.size()));
}

std::string Text(const std::shared_ptr<ipc2::ByteStream>& stream) {
  return std::string(reinterpret_cast<const char*>(stream->Data()), static_cast<size_t>(stream->Size()));
}

// Replies go to the caller whose call id they carry, whatever order they come in; a lost
// connection wakes every caller still waiting with an empty reply.
TEST(ClientChannel, RepliesReachTheirCallersInAnyOrder) {
  auto sockets = testsupport::MakeMemorySocketPair();
  testsupport::MemorySocket& server = *sockets.server;
  auto streams = std::make_shared<detail::StreamPool>();
  auto channel =
      std::make_shared<detail::ClientChannel>(std::move(sockets.client), "memory:server", ipc2::Settings{}, streams);
  detail::StreamPool serverStreams;
  detail::FrameReader reader(server, serverStreams);

  auto first = std::async(std::launch::async, [&] { return channel->Send(Bytes("first"), true); });
  const detail::Frame firstRequest = reader.Next(1024, std::nullopt);
  auto second = std::async(std::launch::async, [&] { return channel->Send(Bytes("second"), true); });
  const detail::Frame secondRequest = reader.Next(1024, std::nullopt);
  ASSERT_EQ(firstRequest.status, detail::Frame::Status::Ok);
  ASSERT_EQ(secondRequest.status, detail::Frame::Status::Ok);
  EXPECT_EQ(Text(firstRequest.payload), "first");
  EXPECT_EQ(Text(secondRequest.payload), "second");
  EXPECT_NE(firstRequest.header.callId, secondRequest.header.callId);

  // The later call is answered first.
  const std::string two = "reply to second";
  const std::string one = "reply to first";
  detail::WriteFrame(server, detail::FrameType::Reply, secondRequest.header.callId,
                     reinterpret_cast<const uint8_t*>(two.data()), two.size());
  EXPECT_EQ(Text(second.get()), two);
  detail::WriteFrame(server, detail::FrameType::Reply, firstRequest.header.callId,
                     reinterpret_cast<const uint8_t*>(one.data()), one.size());
  EXPECT_EQ(Text(first.get()), one);

  // A NoReply is an empty reply; a lost connection too, for every waiting caller and later ones.
  auto third = std::async(std::launch::async, [&] { return channel->Send(Bytes("third"), true); });
  const detail::Frame thirdRequest = reader.Next(1024, std::nullopt);
  detail::WriteFrame(server, detail::FrameType::NoReply, thirdRequest.header.callId, nullptr, 0);
  EXPECT_EQ(third.get(), nullptr);
  EXPECT_TRUE(channel->IsConnected());
  auto fourth = std::async(std::launch::async, [&] { return channel->Send(Bytes("fourth"), true); });
  ASSERT_EQ(reader.Next(1024, std::nullopt).status, detail::Frame::Status::Ok);
  server.Shutdown();
  EXPECT_EQ(fourth.get(), nullptr);
  EXPECT_FALSE(channel->IsConnected());
  EXPECT_EQ(channel->Send(Bytes("fifth"), true), nullptr);
}

// A frame a server may not send after the handshake loses the connection.
TEST(ClientChannel, AnythingButAnAnswerLosesTheConnection) {
  auto sockets = testsupport::MakeMemorySocketPair();
  testsupport::MemorySocket& server = *sockets.server;
  auto channel = std::make_shared<detail::ClientChannel>(std::move(sockets.client), "memory:server", ipc2::Settings{},
                                                         std::make_shared<detail::StreamPool>());
  detail::StreamPool serverStreams;
  detail::FrameReader reader(server, serverStreams);
  auto call = std::async(std::launch::async, [&] { return channel->Send(Bytes("x"), true); });
  const detail::Frame request = reader.Next(1024, std::nullopt);
  detail::WriteFrame(server, detail::FrameType::Welcome, request.header.callId, nullptr, 0);
  EXPECT_EQ(call.get(), nullptr);
  EXPECT_FALSE(channel->IsConnected());
}

// A channel on an in-memory socket pair, its server end written by the test.
struct ChannelRun {
  explicit ChannelRun(bool serverSendsReasons, ipc2::Settings settings = {}, int64_t serverLargestFrame = 0) {
    auto sockets = testsupport::MakeMemorySocketPair();
    server = std::move(sockets.server);
    channel = std::make_shared<detail::ClientChannel>(std::move(sockets.client), "memory:server", settings,
                                                      std::make_shared<detail::StreamPool>());
    channel->SetServerForm(serverSendsReasons, serverLargestFrame);
    reader = std::make_unique<detail::FrameReader>(*server, serverStreams);
  }
  // Sends `text` from another thread and waits for it to arrive: the call and its request.
  struct Pending {
    std::future<std::shared_ptr<ipc2::ByteStream>> reply;
    std::shared_ptr<detail::Unanswered> whyNone;
    uint32_t callId;
  };
  Pending Call(const std::string& text) {
    auto whyNone = std::make_shared<detail::Unanswered>();
    auto reply = std::async(std::launch::async,
                            [this, text, whyNone] { return channel->Send(Bytes(text), true, false, whyNone.get()); });
    const detail::Frame request = reader->Next(1024, detail::DeadlineAfter(kTimeoutMs));
    EXPECT_EQ(request.status, detail::Frame::Status::Ok);
    return Pending{std::move(reply), whyNone, request.header.callId};
  }
  void Answer(detail::FrameType type, uint32_t callId, const std::vector<uint8_t>& payload) {
    EXPECT_TRUE(detail::WriteFrame(*server, type, callId, payload.data(), payload.size()));
  }

  std::unique_ptr<testsupport::MemorySocket> server;
  std::shared_ptr<detail::ClientChannel> channel;
  detail::StreamPool serverStreams;
  std::unique_ptr<detail::FrameReader> reader;
};

// Every call that gets no reply says why, one line naming the server; a server that does not send
// reasons is taken at its word that it has none, whatever bytes its NoReply holds.
TEST(ClientChannel, ACallWithoutReplySaysWhy) {
  using Type = detail::FrameType;
  struct Case {
    const char* name;
    bool serverSendsReasons;
    Type answer;  // to the call (Goodbye, Refusal: call id 0)
    std::vector<uint8_t> payload;
    std::string whyNone;
    std::string lostReason;  // "" when the connection stays
  };
  const Case cases[] = {
      {"a reason", true, Type::NoReply, detail::EncodeReason("the implementation failed"),
       "memory:server gave no reply: the implementation failed", ""},
      {"a reason of several lines", true, Type::NoReply, detail::EncodeReason("one\ntwo\r\x01three"),
       "memory:server gave no reply: one two  three", ""},
      {"no reason", true, Type::NoReply, {}, "memory:server gave no reply", ""},
      {"a reason not granted", false, Type::NoReply, detail::EncodeReason("secret"),
       "memory:server gave no reply (the server does not say why)", ""},
      {"an older server", false, Type::NoReply, {}, "memory:server gave no reply (the server does not say why)", ""},
      {"a goodbye", true, Type::Goodbye, detail::EncodeReason("frame of 5220 bytes exceeds the largest frame of 1000"),
       "the connection to memory:server was lost: the server closed the connection: frame of 5220 bytes exceeds the "
       "largest frame of 1000",
       "the server closed the connection: frame of 5220 bytes exceeds the largest frame of 1000"},
      {"a goodbye not granted", false, Type::Goodbye, detail::EncodeReason("x"),
       "the connection to memory:server was lost: the server sent frame type 7, which is no answer to a request",
       "the server sent frame type 7, which is no answer to a request"},
      {"a refusal after the handshake", true, Type::Refusal, detail::EncodeRefusal("no"),
       "the connection to memory:server was lost: the server sent frame type 3, which is no answer to a request",
       "the server sent frame type 3, which is no answer to a request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelRun run(c.serverSendsReasons);
    auto call = run.Call("x");
    const bool answersTheCall = c.answer == Type::NoReply;
    run.Answer(c.answer, answersTheCall ? call.callId : 0, c.payload);
    EXPECT_EQ(call.reply.get(), nullptr);
    EXPECT_EQ(call.whyNone->text, c.whyNone);
    EXPECT_EQ(call.whyNone->cause,
              c.lostReason.empty() ? ipc2::CallError::Cause::NoReply : ipc2::CallError::Cause::ConnectionLost);
    EXPECT_EQ(run.channel->LostReason(), c.lostReason);
    EXPECT_EQ(run.channel->IsConnected(), c.lostReason.empty());
    if (c.lostReason.empty()) {
      // The connection serves the next call.
      auto next = run.Call("next");
      run.Answer(Type::Reply, next.callId, {'o', 'k'});
      EXPECT_EQ(Text(next.reply.get()), "ok");
    } else {
      // Later calls learn the same at once.
      detail::Unanswered later;
      EXPECT_EQ(run.channel->Send(Bytes("later"), true, false, &later), nullptr);
      EXPECT_EQ(later.text, "the connection to memory:server was lost: " + c.lostReason);
      EXPECT_EQ(later.cause, ipc2::CallError::Cause::ConnectionLost);
      EXPECT_EQ(later.reason, c.lostReason);
    }
  }
}

TEST(ClientChannel, TheEndOfTheConnectionSaysWhoEndedItAndWhy) {
  {
    SCOPED_TRACE("the server leaves");
    ChannelRun run(true);
    auto call = run.Call("x");
    run.server->Shutdown();
    EXPECT_EQ(call.reply.get(), nullptr);
    EXPECT_EQ(call.whyNone->text, "the connection to memory:server was lost: the server closed the connection");
  }
  {
    SCOPED_TRACE("the call timeout");
    ipc2::Settings settings;
    settings.callTimeoutMs = 50;
    ChannelRun run(true, settings);
    auto call = run.Call("x");
    EXPECT_EQ(call.reply.get(), nullptr);
    EXPECT_EQ(call.whyNone->text,
              "no reply from memory:server within 50 ms (IPC2_CALL_TIMEOUT_MS); the connection is closed");
    EXPECT_EQ(run.channel->LostReason(), "a call got no reply within 50 ms (IPC2_CALL_TIMEOUT_MS)");
  }
  {
    SCOPED_TRACE("this client closes");
    ChannelRun run(true);
    EXPECT_EQ(run.channel->LostReason(), "");
    run.channel->Close();
    EXPECT_EQ(run.channel->LostReason(), "this client closed the connection");
  }
}

// A request the server said it would not take is refused before it is sent, when the caller asks,
// and the connection stays; otherwise it goes out as it always did.
TEST(ClientChannel, ARequestOverTheServersLimitIsNotSentWhenRefused) {
  ChannelRun run(true, {}, 10);
  detail::Unanswered whyNone;
  EXPECT_EQ(run.channel->Send(Bytes(std::string(11, 'x')), true, true, &whyNone), nullptr);
  EXPECT_EQ(whyNone.text,
            "request of 11 bytes exceeds the largest frame of 10 bytes that memory:server accepts; it was not sent");
  EXPECT_EQ(whyNone.cause, ipc2::CallError::Cause::NotSent);
  EXPECT_EQ(whyNone.reason, "the request of 11 bytes exceeds the largest frame of 10 bytes the server accepts");
  EXPECT_TRUE(run.channel->IsConnected());
  EXPECT_FALSE(run.server->WaitReadable(0)) << "nothing was sent";
  auto fits = run.Call(std::string(10, 'y'));
  run.Answer(detail::FrameType::Reply, fits.callId, {});
  EXPECT_NE(fits.reply.get(), nullptr);
  auto sent = std::async(std::launch::async, [&] { return run.channel->Send(Bytes(std::string(11, 'z')), true); });
  EXPECT_EQ(run.reader->Next(1024, detail::DeadlineAfter(kTimeoutMs)).payload->Size(), 11);
  run.server->Shutdown();
  EXPECT_EQ(sent.get(), nullptr);
}

// Counts the calls of a loss callback and the threads they ran on.
struct LossLog {
  std::mutex mutex;
  std::vector<std::string> reasons;
  std::vector<std::thread::id> threads;
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      reasons.push_back(reason);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lock(mutex);
    return reasons;
  }
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The watcher notices a server that goes away or says goodbye while no call is made, and runs
// every callback once, on its own thread; one added after the loss runs too.
TEST(ClientChannel, LossCallbacksRunOnceOnTheWatchersThreadWithoutACall) {
  for (const bool goodbye : {false, true}) {
    SCOPED_TRACE(goodbye ? "goodbye" : "the server leaves");
    ChannelRun run(true);
    LossLog first;
    LossLog second;
    run.channel->OnLost(first.Callback());
    run.channel->OnLost(second.Callback());
    if (goodbye) {
      run.Answer(detail::FrameType::Goodbye, 0, detail::EncodeReason("the server is full of it"));
    } else {
      run.server->Shutdown();
    }
    const std::string reason =
        goodbye ? "the server closed the connection: the server is full of it" : "the server closed the connection";
    ASSERT_TRUE(WaitUntil([&] { return first.Reasons().size() == 1 && second.Reasons().size() == 1; }));
    EXPECT_FALSE(run.channel->IsConnected());
    LossLog late;
    run.channel->OnLost(late.Callback());
    ASSERT_TRUE(WaitUntil([&] { return late.Reasons().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second run would show here
    for (LossLog* log : {&first, &second, &late}) {
      EXPECT_EQ(log->Reasons(), std::vector<std::string>{reason});
      EXPECT_NE(log->threads.at(0), std::this_thread::get_id());
    }
  }
}

// While the watcher reads, the replies of callers still reach them, from many threads at once; a
// channel nobody holds any more goes although its watcher runs.
TEST(ClientChannel, AWatchedChannelServesItsCallersAndGoesWhenLetGo) {
  ChannelRun run(true);
  LossLog log;
  run.channel->OnLost(log.Callback());
  std::thread echo([&] {
    for (;;) {
      detail::Frame request = run.reader->Next(1024, std::nullopt);
      if (request.status != detail::Frame::Status::Ok) return;
      detail::WriteFrame(*run.server, detail::FrameType::Reply, request.header.callId, request.payload);
    }
  });
  std::vector<std::future<bool>> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.push_back(std::async(std::launch::async, [&, caller] {
      for (int i = 0; i < 50; ++i) {
        const std::string text = std::to_string(caller) + "." + std::to_string(i);
        auto reply = run.channel->Send(Bytes(text), true);
        if (!reply || Text(reply) != text) return false;
        if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the watcher reads meanwhile
      }
      return true;
    }));
  }
  for (auto& caller : callers) EXPECT_TRUE(caller.get());
  std::weak_ptr<detail::ClientChannel> weak = run.channel;
  run.channel.reset();
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  run.server->Shutdown();
  echo.join();
  EXPECT_EQ(log.Reasons().size(), 0u) << "a channel let go is not lost: nobody is left to tell";
}

// --- a whole server connection ---

struct Served {};

class CountingStub final : public ipc2::IStub {
 public:
  explicit CountingStub(int32_t objectId) : objectId_(objectId) {}
  int32_t GetObjectId() override { return objectId_; }
  void* GetImplementationAddress() override { return this; }
  void IncreaseReferenceCount() override {}
  int32_t DecreaseReferenceCount(int32_t) override { return 1; }
  bool IsValid() override { return true; }
  // Replies with the method id of the envelope's rest.
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    const auto method = ipc2::RequestEnvelope::ReadMethod(*request);
    auto reply = connection->Allocate(4);
    ipc2::IntMarshaller::Encode(reply, method.methodId, connection);
    return reply;
  }

 private:
  int32_t objectId_;
};

// A connection's read buffer is taken when the first read needs it, small; it grows to hold a whole
// frame of up to the largest buffer, larger payloads go straight to their stream, and it is given
// back only once nothing read waits in it.
TEST(FrameReader, BufferIsTakenSmallGrownToTheFrameAndGivenBackWhenDrained) {
  auto sockets = testsupport::MakeMemorySocketPair();
  detail::StreamPool streams;
  detail::FrameReader reader(*sockets.server, streams);
  EXPECT_EQ(reader.BufferCapacity(), 0u);
  const auto send = [&](size_t payloadBytes, uint32_t callId) {
    const std::string payload(payloadBytes, 'p');
    ASSERT_TRUE(detail::WriteFrame(*sockets.client, detail::FrameType::Request, callId,
                                   reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  };
  const struct {
    size_t payload;
    size_t capacityAfter;
  } rows[] = {
      {10, detail::FrameReader::kFirstReadBuffer},
      {5000, 5000 + detail::kFrameHeaderSize},
      {64 * 1024, 64 * 1024 + detail::kFrameHeaderSize},
      {1 << 20, detail::FrameReader::kFirstReadBuffer},  // straight into its stream
  };
  uint32_t callId = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    std::thread writer([&] { send(row.payload, ++callId); });
    const detail::Frame frame = reader.Next(int64_t{1} << 24, std::nullopt);
    writer.join();
    ASSERT_EQ(frame.status, detail::Frame::Status::Ok);
    EXPECT_EQ(static_cast<size_t>(frame.payload->Size()), row.payload);
    EXPECT_EQ(reader.BufferCapacity(), row.capacityAfter);
    EXPECT_TRUE(reader.Drained());
    reader.Release();
    EXPECT_EQ(reader.BufferCapacity(), 0u);
  }
  // Two frames in one write: after the first, the second waits in the buffer, which stays.
  send(10, 90);
  send(10, 91);
  EXPECT_EQ(reader.Next(1024, std::nullopt).header.callId, 90u);
  EXPECT_TRUE(reader.HasBufferedFrame());
  reader.Release();
  EXPECT_GT(reader.BufferCapacity(), 0u);
  EXPECT_EQ(reader.Next(1024, std::nullopt).header.callId, 91u);
  reader.Release();
  EXPECT_EQ(reader.BufferCapacity(), 0u);
}

// The server connection hands whole requests to the connector, which reads the object id once and
// makes the root stub on the first root request only; a request for an unknown object gets NoReply
// saying so.
TEST(ServerConnection, RootStubIsMadeWhereTheObjectIdIsRead) {
  auto connector = std::make_shared<ipc2::Connector>();
  int made = 0;
  Served root;
  detail::Registration registration{"ECHO",
                                    "Echo",
                                    &root,
                                    [&made](void*, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler>) {
                                      ++made;
                                      return std::make_shared<CountingStub>(objectId);
                                    },
                                    detail::NumberModules({"echo"}),
                                    "sum"};
  auto server = std::make_shared<detail::Server>(std::move(registration), connector, ipc2::Settings{});
  auto sockets = testsupport::MakeMemorySocketPair();
  testsupport::MemorySocket& client = *sockets.client;
  auto connection = std::make_shared<detail::ServerConnection>(server, std::move(sockets.server));
  std::thread serving([connection] { connection->Run(); });

  detail::StreamPool streams;
  detail::FrameReader reader(client, streams);
  const detail::ModuleIds ids =
      detail::ShakeHandsAsClient(client, reader, "memory:server", "ECHO", {"echo"}, kTimeoutMs).moduleIds;
  ASSERT_EQ(ids, (detail::ModuleIds{{"echo", 1}}));

  const auto call = [&](int32_t objectId, int32_t methodId, uint32_t callId) {
    ipc2::ByteStream request(ipc2::RequestEnvelope::kSize);
    ipc2::RequestEnvelope::Write(request, objectId, 1, methodId);
    EXPECT_TRUE(detail::WriteFrame(client, detail::FrameType::Request, callId, request.Data(),
                                   static_cast<size_t>(request.Size())));
    detail::Frame answer = reader.Next(1024, detail::DeadlineAfter(kTimeoutMs));
    EXPECT_EQ(answer.status, detail::Frame::Status::Ok);
    EXPECT_EQ(answer.header.callId, callId);
    return answer;
  };
  for (uint32_t callId = 1; callId <= 3; ++callId) {
    detail::Frame answer = call(0, 40 + static_cast<int32_t>(callId), callId);
    ASSERT_EQ(answer.header.type, static_cast<uint8_t>(detail::FrameType::Reply));
    EXPECT_EQ(ipc2::IntMarshaller::Decode(answer.payload, nullptr), 40 + static_cast<int32_t>(callId));
  }
  EXPECT_EQ(made, 1);
  const detail::Frame unknown = call(7, 1, 4);
  EXPECT_EQ(unknown.header.type, static_cast<uint8_t>(detail::FrameType::NoReply));
  EXPECT_EQ(detail::DecodeReason(unknown.payload->Data(), static_cast<size_t>(unknown.payload->Size())),
            "no object 7 on this connection");

  client.Shutdown();
  serving.join();
  server->Stop(false);
}

// What a stub does with a request, by its method id.
enum Behaviour : int32_t {
  kReplies = 1,
  kFailsToDecode = 2,         // a StreamError before the request is given back
  kImplementationThrows = 3,  // gives the request back, then throws
  kSaysWhy = 4,               // answers nothing with a reason of its own
  kAnswersNothing = 5,
  kSaysWhyAndThrows = 6,
  kThrowsBeforeFreeing = 7,  // not a stream error: the server's own failure
};

class BehavingStub final : public ipc2::IStub {
 public:
  int32_t GetObjectId() override { return 0; }
  void* GetImplementationAddress() override { return this; }
  void IncreaseReferenceCount() override {}
  int32_t DecreaseReferenceCount(int32_t) override { return 1; }
  bool IsValid() override { return true; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    switch (ipc2::RequestEnvelope::ReadMethod(*request).methodId) {
      case kReplies:
        connection->Free(std::move(request));
        return connection->Allocate(0);
      case kFailsToDecode:
        request->Read(100);
        break;
      case kImplementationThrows:
        connection->Free(std::move(request));
        throw std::runtime_error("the secret is 42");
      case kSaysWhy:
        connection->SetNoReplyReason("not today");
        return nullptr;
      case kSaysWhyAndThrows:
        connection->Free(std::move(request));
        connection->SetNoReplyReason("said before throwing");
        throw std::runtime_error("the secret is 42");
      case kThrowsBeforeFreeing:
        throw std::logic_error("the secret is 42");
      default:
        break;
    }
    return nullptr;
  }
};

// A server connection serving BehavingStub as its root object, and a client end written by the test
// that shakes hands in either form.
struct ServedRun {
  ServedRun(bool clientReadsReasons, ipc2::Settings settings) {
    Served root;
    detail::Registration registration{
        "ECHO",
        "Echo",
        &root,
        [](void*, int32_t, std::shared_ptr<ipc2::ConnectionHandler>) { return std::make_shared<BehavingStub>(); },
        detail::NumberModules({"echo"}),
        ""};
    server = std::make_shared<detail::Server>(std::move(registration), connector, settings);
    auto sockets = testsupport::MakeMemorySocketPair();
    client = std::move(sockets.client);
    auto connection = std::make_shared<detail::ServerConnection>(server, std::move(sockets.server));
    serving = std::thread([connection] { connection->Run(); });
    reader = std::make_unique<detail::FrameReader>(*client, streams);
    const auto hello = detail::EncodeHello(detail::Hello{1, "ECHO", {"echo"}});
    EXPECT_TRUE(detail::WriteFrame(*client, detail::FrameType::Hello,
                                   clientReadsReasons ? detail::kHandshakeReasons : 0, hello.data(), hello.size()));
    EXPECT_EQ(reader->Next(1024, detail::DeadlineAfter(kTimeoutMs)).header.type,
              static_cast<uint8_t>(detail::FrameType::Welcome));
  }
  ~ServedRun() {
    client->Shutdown();
    serving.join();
    server->Stop(false);
  }
  detail::Frame Call(int32_t methodId, uint32_t callId) {
    ipc2::ByteStream request(ipc2::RequestEnvelope::kSize);
    ipc2::RequestEnvelope::Write(request, 0, 1, methodId);
    EXPECT_TRUE(detail::WriteFrame(*client, detail::FrameType::Request, callId, request.Data(),
                                   static_cast<size_t>(request.Size())));
    return reader->Next(1024, detail::DeadlineAfter(kTimeoutMs));
  }

  std::shared_ptr<ipc2::Connector> connector = std::make_shared<ipc2::Connector>();
  std::shared_ptr<detail::Server> server;
  std::unique_ptr<testsupport::MemorySocket> client;
  std::thread serving;
  detail::StreamPool streams;
  std::unique_ptr<detail::FrameReader> reader;
};

std::string ReasonOf(const detail::Frame& frame) {
  return detail::DecodeReason(frame.payload->Data(), static_cast<size_t>(frame.payload->Size()));
}

// The server tells a client that reads reasons why a request got no reply: the runtime's own
// findings in full, an implementation's exception only when the settings reveal it; a client of
// the older form gets the empty NoReply it always got.
TEST(ServerConnection, ANoReplyCarriesItsReasonToClientsThatReadThem) {
  struct Case {
    int32_t method;
    std::string hidden;    // the reason by default
    std::string revealed;  // with revealExceptions
  };
  const Case cases[] = {
      {kFailsToDecode, "the request could not be decoded: read of 100 bytes past the end of the stream: 0 bytes left",
       "the request could not be decoded: read of 100 bytes past the end of the stream: 0 bytes left"},
      {kImplementationThrows, "the implementation failed", "the implementation failed: the secret is 42"},
      {kSaysWhy, "not today", "not today"},
      {kAnswersNothing, "the server's object gave no reply", "the server's object gave no reply"},
      {kSaysWhyAndThrows, "said before throwing", "said before throwing"},
      {kThrowsBeforeFreeing, "the server could not handle the request",
       "the server could not handle the request: the secret is 42"},
  };
  for (const bool reveal : {false, true}) {
    for (const bool readsReasons : {true, false}) {
      SCOPED_TRACE(std::string(reveal ? "revealed" : "hidden") + (readsReasons ? "" : ", an older client"));
      ipc2::Settings settings;
      settings.revealExceptions = reveal;
      ServedRun run(readsReasons, settings);
      uint32_t callId = 0;
      for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const detail::Frame answer = run.Call(c.method, ++callId);
        ASSERT_EQ(answer.status, detail::Frame::Status::Ok);
        EXPECT_EQ(answer.header.type, static_cast<uint8_t>(detail::FrameType::NoReply));
        EXPECT_EQ(answer.header.callId, callId);
        if (readsReasons) {
          EXPECT_EQ(ReasonOf(answer), reveal ? c.revealed : c.hidden);
        } else {
          EXPECT_EQ(answer.payload->Size(), 0);
        }
        // The connection goes on.
        EXPECT_EQ(run.Call(kReplies, ++callId).header.type, static_cast<uint8_t>(detail::FrameType::Reply));
      }
    }
  }
}

// Before it closes a connection, the server says why to a client that reads reasons: after the
// answers it owes, a Goodbye with the reason; a client of the older form just sees the end.
TEST(ServerConnection, AClosingServerSaysGoodbyeWithTheReason) {
  for (const bool readsReasons : {true, false}) {
    SCOPED_TRACE(readsReasons ? "reads reasons" : "an older client");
    ipc2::Settings settings;
    settings.maxFrameBytes = 100;
    ServedRun run(readsReasons, settings);
    ipc2::ByteStream request(ipc2::RequestEnvelope::kSize);
    ipc2::RequestEnvelope::Write(request, 0, 1, kReplies);
    const std::vector<uint8_t> large(200, 'x');
    // A request the server answers, then one over its limit, arriving together.
    std::vector<uint8_t> both(detail::kFrameHeaderSize);
    detail::WriteFrameHeader(both.data(), static_cast<uint32_t>(request.Size()), detail::FrameType::Request, 1);
    both.insert(both.end(), request.Data(), request.Data() + request.Size());
    std::vector<uint8_t> header(detail::kFrameHeaderSize);
    detail::WriteFrameHeader(header.data(), static_cast<uint32_t>(large.size()), detail::FrameType::Request, 2);
    both.insert(both.end(), header.begin(), header.end());
    both.insert(both.end(), large.begin(), large.end());
    ASSERT_TRUE(run.client->WriteAll(both.data(), both.size()));
    const detail::Frame answered = run.reader->Next(1024, detail::DeadlineAfter(kTimeoutMs));
    EXPECT_EQ(answered.header.type, static_cast<uint8_t>(detail::FrameType::Reply));
    EXPECT_EQ(answered.header.callId, 1u);
    const detail::Frame last = run.reader->Next(1024, detail::DeadlineAfter(kTimeoutMs));
    if (readsReasons) {
      ASSERT_EQ(last.status, detail::Frame::Status::Ok);
      EXPECT_EQ(last.header.type, static_cast<uint8_t>(detail::FrameType::Goodbye));
      EXPECT_EQ(last.header.callId, 0u);
      EXPECT_EQ(ReasonOf(last), "frame of 200 bytes exceeds the largest frame of 100");
      EXPECT_EQ(run.reader->Next(1024, detail::DeadlineAfter(kTimeoutMs)).status, detail::Frame::Status::Closed);
    } else {
      EXPECT_EQ(last.status, detail::Frame::Status::Closed);
    }
  }
}

}  // namespace
