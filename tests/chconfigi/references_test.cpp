// SPDX-License-Identifier: MIT
// Interface references and reference counting across a connection, with a client and a server
// FakeConnection wired together in process; the brokers that make proxies and stubs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "fakeconnection.h"

namespace chconfigi_test {
namespace {

// The wire form of a reference is just its object id, least significant byte first: 0x0A0B gives
// 0B, 0A, 0, 0. Going through an unsigned value keeps the shifts well defined for negative ids.
Bytes Id(int32_t id) {
  const auto u = static_cast<uint32_t>(id);
  return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
          static_cast<uint8_t>(u >> 24)};
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The client forwards what it sends to the server's stubs through this link. Tests that only
  // decode on the client never send through it until a proxy is released.
  ConnectionTest() { client->peer = server; }
  // Runs while the members are still alive. Serve leaves the server holding a stub that was itself
  // handed the server, so the tables are dropped explicitly and not left to the order of
  // destruction.
  ~ConnectionTest() override { server->Drop(); }

  // The server's root stub for `service`, made as a registration would make it.
  void Serve(std::shared_ptr<cc::IContradictionConfiguration> service) {
    // The address is taken from the interface pointer, not from the concrete class, since a base
    // subobject may have a different address and the stub is identified by this one.
    void* address = service.get();
    server->rootStub =
        serverBrokers->broker->makeContradictionConfigurationStub(address, 0, server, serverBrokers, service);
  }
  std::shared_ptr<cc::IContradictionConfiguration> RootProxy() {
    // Object id 0 is the id Serve gives the root stub, which is how requests from this proxy reach
    // it.
    return std::dynamic_pointer_cast<cc::IContradictionConfiguration>(
        clientBrokers->broker->makeContradictionConfigurationProxy(0, client, clientBrokers));
  }

  // Client, server and the recording builder all write to this one log, so it shows the order of
  // events across both sides.
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<FakeConnection> server = std::make_shared<FakeConnection>(true, events);
  std::shared_ptr<FakeConnection> client = std::make_shared<FakeConnection>(false, events);
  std::shared_ptr<cc::InterfaceBrokers> serverBrokers = cc::MakeInterfaceBrokers();
  std::shared_ptr<cc::InterfaceBrokers> clientBrokers = cc::MakeInterfaceBrokers();
  std::shared_ptr<RecordingBuilder> builder = std::make_shared<RecordingBuilder>(events);
  TraceCapture traces;
};

TEST_F(ConnectionTest, AReferenceDecodedThreeTimesIsReleasedWithThree) {
  std::vector<std::shared_ptr<cc::IBuilder>> held;
  // Every decode reads a fresh stream with the same id. The first makes the proxy, and the later
  // ones return it and raise its count, which the release then gives back in a single request.
  for (int i = 0; i < 3; ++i) held.push_back(cc::BuilderMarshaller::Decode(StreamOf(Id(9)), client, clientBrokers));
  EXPECT_EQ(held[0], held[1]);
  EXPECT_EQ(held[1], held[2]);
  held.clear();
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->sent[0], Join({Id(9), {0x2A, 3, 0, 0, 0}, {3, 0, 0, 0}}));
  EXPECT_EQ(client->removedProxies, std::vector<int32_t>{9});
}

TEST_F(ConnectionTest, OneBuilderOpenedTwiceIsOneStubAndOneProxyWithCountTwo) {
  auto service = std::make_shared<FixedService>(builder);
  Serve(service);
  auto root = RootProxy();
  auto first = root->openBuilder();
  auto second = root->openBuilder();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  // The root stub is set directly by Serve and does not appear in this table, so the single entry
  // is the builder's stub.
  ASSERT_EQ(server->Stubs().size(), 1u);
  const int32_t builderId = server->Stubs().begin()->first;
  auto builderStub = server->Stubs().begin()->second;
  // Decreasing by 0 changes nothing and returns the current count, which is one for each reference
  // the server sent.
  EXPECT_EQ(builderStub->DecreaseReferenceCount(0), 2);

  // The builder works through the proxy.
  first->close();
  auto call = std::find(events->begin(), events->end(), "close()");
  ASSERT_NE(call, events->end());
  EXPECT_EQ(*(call + 1), "allocate 0");

  // Letting go sends one release of 2, the stub leaves the table, the server drops the builder.
  const size_t before = client->sent.size();
  // This pointer belongs to the test and would keep the stub, and through it the builder, alive
  // past the release, which would spoil the use count checked below.
  builderStub.reset();
  first.reset();
  second.reset();
  ASSERT_EQ(client->sent.size(), before + 1);
  EXPECT_EQ(client->sent.back(), Join({Id(builderId), {0x2A, 3, 0, 0, 0}, {2, 0, 0, 0}}));
  EXPECT_TRUE(server->Stubs().empty());
  service->builder.reset();
  // Only the fixture's own pointer is left, so neither the stub nor the service still holds the
  // builder.
  EXPECT_EQ(builder.use_count(), 1);
  EXPECT_TRUE(traces.Fatals().empty());
}

TEST_F(ConnectionTest, AnEmptyBuilderReachesTheClientAsAProxyAnsweredEmpty) {
  // A null builder still gets an id and a stub on the server, so the client cannot tell from the
  // reference that there is nothing behind it. Its void operations receive no reply and return
  // quietly.
  Serve(std::make_shared<FixedService>(nullptr));
  auto root = RootProxy();
  auto builderProxy = root->openBuilder();
  ASSERT_TRUE(builderProxy);
  builderProxy->addNumericDomain("n", cc::Range(1, 2));
  builderProxy->close();
  builderProxy.reset();
  EXPECT_TRUE(server->Stubs().empty());
  EXPECT_TRUE(traces.Fatals().empty());
}

TEST_F(ConnectionTest, ServerEncodesOneObjectAsOneIdAndTwoObjectsAsTwo) {
  auto other = std::make_shared<RecordingBuilder>(events);
  std::vector<Bytes> written;
  // The explicit vector converts each pointer to the interface first. Encoding the same builder
  // twice must find the existing stub, so three encodes leave two stubs.
  for (const std::shared_ptr<cc::IBuilder>& b : std::vector<std::shared_ptr<cc::IBuilder>>{builder, builder, other}) {
    auto stream = std::make_shared<ipc2::ByteStream>(cc::BuilderMarshaller::SizeOf(b));
    cc::BuilderMarshaller::Encode(stream, b, server, serverBrokers);
    written.push_back(BytesOf(*stream));
  }
  EXPECT_EQ(written[0], written[1]);
  EXPECT_NE(written[0], written[2]);
  EXPECT_EQ(server->Stubs().size(), 2u);
}

TEST_F(ConnectionTest, ServerDecodesAnIdIntoTheObjectItsStubServes) {
  auto stream = std::make_shared<ipc2::ByteStream>(4);
  cc::BuilderMarshaller::Encode(stream, builder, server, serverBrokers);
  // On the server an id names one of its own stubs, so decoding yields the implementation itself
  // and not a proxy for it.
  EXPECT_EQ(cc::BuilderMarshaller::Decode(stream, server, serverBrokers), builder);
  EXPECT_TRUE(traces.Fatals().empty());
}

TEST_F(ConnectionTest, AnIdThatGivesNoObjectOfTheInterfaceIsReportedAndEmpty) {
  auto service = std::make_shared<FixedService>(builder);
  // Puts the root service into the server's table under a valid id, so decoding that id as a
  // builder finds a stub of the wrong interface, in contrast to 77, which matches no stub.
  auto rootRef = std::make_shared<ipc2::ByteStream>(4);
  cc::ContradictionConfigurationMarshaller::Encode(rootRef, service, server, serverBrokers);
  // Not used by name again, but it must stay alive: it keeps id 40 taken by a builder proxy on the
  // client, so the third case meets a proxy of the other interface and not a free id.
  auto liveBuilder = cc::BuilderMarshaller::Decode(StreamOf(Id(40)), client, clientBrokers);

  struct Case {
    std::function<bool()> decodesEmpty;
    std::string function, message;
  };
  const std::vector<Case> cases = {
      {[&] { return !cc::BuilderMarshaller::Decode(StreamOf(Id(77)), server, serverBrokers); },
       "zyk::iface::chconfigi::BuilderMarshaller::Decode", "Failed to decode Builder"},
      {[&] { return !cc::BuilderMarshaller::Decode(StreamOf(BytesOf(*rootRef)), server, serverBrokers); },
       "zyk::iface::chconfigi::BuilderMarshaller::Decode", "Failed to decode Builder"},
      {[&] { return !cc::ContradictionConfigurationMarshaller::Decode(StreamOf(Id(40)), client, clientBrokers); },
       "zyk::iface::chconfigi::ContradictionConfigurationMarshaller::Decode",
       "Failed to decode ContradictionConfiguration"},
  };
  for (const Case& c : cases) {
    // Each case gets a capture of its own, so the count of one is not affected by the reports of
    // the case before.
    TraceCapture capture;
    EXPECT_TRUE(c.decodesEmpty()) << c.message;
    auto fatals = capture.Fatals();
    ASSERT_EQ(fatals.size(), 1u) << c.message;
    EXPECT_EQ(fatals[0].function, c.function);
    EXPECT_EQ(fatals[0].message, c.message);
    EXPECT_EQ(fatals[0].file, "chconfigimarshaller");
    EXPECT_EQ(fatals[0].code2, 11504);
  }
}

TEST_F(ConnectionTest, ClientEncodesAProxyAsItsIdAndRefusesAnythingElse) {
  auto proxy = cc::BuilderMarshaller::Decode(StreamOf(Id(0x0A0B)), client, clientBrokers);
  auto stream = std::make_shared<ipc2::ByteStream>(4);
  cc::BuilderMarshaller::Encode(stream, proxy, client, clientBrokers);
  EXPECT_EQ(BytesOf(*stream), Id(0x0A0B));
  auto other = std::make_shared<ipc2::ByteStream>(4);
  // A client has no stubs to offer for a local object, so it refuses one, and refuses null as
  // well, whereas the server gives both an id.
  EXPECT_THROW(cc::BuilderMarshaller::Encode(other, builder, client, clientBrokers), std::invalid_argument);
  EXPECT_THROW(cc::BuilderMarshaller::Encode(other, nullptr, client, clientBrokers), std::invalid_argument);
}

TEST(ReferenceSize, IsFourForAnyReference) {
  EXPECT_EQ(cc::BuilderMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(cc::ContradictionConfigurationMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(cc::ContradictionConfigurationMarshaller::SizeOf(std::make_shared<FixedService>(nullptr)), 4);
}

// --- brokers ---

class CountingBroker : public cc::InterfaceBroker {
 public:
  std::shared_ptr<ipc2::IProxy> makeBuilderProxy(int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                 std::shared_ptr<cc::InterfaceBrokers> brokers) override {
    // Counts the call and then leaves the real work to the base class, so the rest of the system
    // behaves as it would without counting.
    ++builderProxies;
    return InterfaceBroker::makeBuilderProxy(objectId, std::move(handler), std::move(brokers));
  }
  std::shared_ptr<ipc2::IStub> makeContradictionConfigurationStub(
      void* address, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
      std::shared_ptr<cc::InterfaceBrokers> brokers,
      std::shared_ptr<cc::IContradictionConfiguration> implementation) override {
    ++rootStubs;
    return InterfaceBroker::makeContradictionConfigurationStub(address, objectId, std::move(handler),
                                                               std::move(brokers), std::move(implementation));
  }
  int builderProxies = 0;
  int rootStubs = 0;
};

TEST_F(ConnectionTest, TheBrokersTravelWithEveryObjectMadeForThem) {
  auto clientBroker = std::make_unique<CountingBroker>();
  // Ownership moves into the brokers on the next line; this raw pointer stays usable for reading
  // the counters as long as the brokers keep this broker.
  auto* clientCounts = clientBroker.get();
  clientBrokers->broker = std::move(clientBroker);
  auto serverBroker = std::make_unique<CountingBroker>();
  auto* serverCounts = serverBroker.get();
  serverBrokers->broker = std::move(serverBroker);

  auto service = std::make_shared<FixedService>(builder);
  Serve(service);
  EXPECT_EQ(serverCounts->rootStubs, 1);
  // The root reply's reference to the root object is a further stub, made by the same broker.
  auto reply = client->Send(StreamOf({0, 0, 0, 0, 0, 0, 0, 0, 0}), true);
  auto root = cc::ContradictionConfigurationMarshaller::Decode(reply, client, clientBrokers);
  // One stub came from Serve and the other was made while the reply to method 0 was being encoded.
  EXPECT_EQ(serverCounts->rootStubs, 2);
  ASSERT_TRUE(root);
  EXPECT_EQ(clientCounts->builderProxies, 0);
  auto first = root->openBuilder();
  auto second = root->openBuilder();
  EXPECT_EQ(clientCounts->builderProxies, 1);  // the second decode reuses the live proxy
  EXPECT_TRUE(first);
}

TEST(Brokers, EachCallMakesItsOwnBrokersAndBroker) {
  auto a = cc::MakeInterfaceBrokers();
  auto b = cc::MakeInterfaceBrokers();
  ASSERT_TRUE(a->broker);
  ASSERT_TRUE(b->broker);
  EXPECT_NE(a, b);
  EXPECT_NE(a->broker.get(), b->broker.get());
}

TEST_F(ConnectionTest, InstanceGettersTestTheStubsClass) {
  auto service = std::make_shared<FixedService>(builder);
  // Both stubs come straight from the broker and are not entered into the server's table, so only
  // their class can decide what the getters return.
  auto rootStub =
      serverBrokers->broker->makeContradictionConfigurationStub(service.get(), 3, server, serverBrokers, service);
  auto builderStub = serverBrokers->broker->makeBuilderStub(builder.get(), 4, server, serverBrokers, builder);
  auto& broker = *serverBrokers->broker;
  EXPECT_EQ(broker.getContradictionConfigurationInstance(rootStub), service);
  EXPECT_EQ(broker.getBuilderInstance(builderStub), builder);
  // A stub of the other interface gives null, as a null stub does, so a caller can use the getter
  // itself as the type test.
  EXPECT_EQ(broker.getBuilderInstance(rootStub), nullptr);
  EXPECT_EQ(broker.getContradictionConfigurationInstance(builderStub), nullptr);
  EXPECT_EQ(broker.getBuilderInstance(nullptr), nullptr);
  EXPECT_EQ(broker.getContradictionConfigurationInstance(nullptr), nullptr);
}

TEST_F(ConnectionTest, BrokersWithoutABrokerGiveAClearError) {
  auto empty = std::make_shared<cc::InterfaceBrokers>();
  // Without a broker nothing can make the proxy; the server needs it just as much, to look inside
  // a stub when decoding and to create one when encoding.
  EXPECT_THROW(cc::BuilderMarshaller::Decode(StreamOf(Id(3)), client, empty), std::invalid_argument);
  EXPECT_THROW(cc::BuilderMarshaller::Decode(StreamOf(Id(3)), server, empty), std::invalid_argument);
  auto stream = std::make_shared<ipc2::ByteStream>(4);
  EXPECT_THROW(cc::BuilderMarshaller::Encode(stream, builder, server, empty), std::invalid_argument);
  // The failed encode left no half-registered stub behind.
  EXPECT_TRUE(server->Stubs().empty());
}

}  // namespace
}  // namespace chconfigi_test
