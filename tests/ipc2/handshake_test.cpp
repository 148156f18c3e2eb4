// SPDX-License-Identifier: MIT
// Both halves of the handshake, the client channel and a whole server connection, over in-memory
// sockets (tests/support/memorysockets.h): the protocol logic without the operating system. The
// same paths over real sockets and processes are in connection_test, process_test and
// peerprocess_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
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

// One handshake: the client half on this thread, the server half (offering ECHO with modules a, b,
// c) on another.
struct HandshakeRun {
  std::optional<detail::ModuleIds> server;
  std::optional<detail::ModuleIds> client;
  std::string clientError;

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
      auto ids = detail::ShakeHandsAsServer(*sockets.server, serverReader, detail::Offer{served, checksum, servedIds},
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
    EXPECT_EQ(run.server, c.ids);
    EXPECT_EQ(run.client, c.ids);
    EXPECT_THAT(run.clientError, HasSubstr(c.error));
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
    EXPECT_FALSE(detail::ShakeHandsAsServer(*sockets.server, reader, detail::Offer{component, checksum, served},
                                            detail::DeadlineAfter(50), 50)
                     .has_value());
    EXPECT_FALSE(sockets.client->WaitReadable(0));  // nothing written back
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
// makes the root stub on the first root request only; a request for an unknown object gets NoReply.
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
      detail::ShakeHandsAsClient(client, reader, "memory:server", "ECHO", {"echo"}, kTimeoutMs);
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
  EXPECT_EQ(call(7, 1, 4).header.type, static_cast<uint8_t>(detail::FrameType::NoReply));

  client.Shutdown();
  serving.join();
  server->Stop(false);
}

}  // namespace
