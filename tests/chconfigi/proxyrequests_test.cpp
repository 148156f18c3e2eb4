// SPDX-License-Identifier: MIT
// What the proxies put on the wire: every operation's request byte for byte, allocated at its exact
// size and sent waiting for the reply; release requests; lost connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "fakeconnection.h"

namespace chconfigi_test {
namespace {

using cc::NumericPredicate;
using cc::Predicate;
using cc::Range;
using cc::SymbolicPredicate;
using cc::SymbolList;

// Header of object 7 on module 0x2A (the fake's module id) with the given method id.
Bytes Header(uint8_t methodId) { return {7, 0, 0, 0, 0x2A, methodId, 0, 0, 0}; }

// One proxy call together with the complete request it must produce, header included, so a failing
// case shows both sides in one place.
struct RequestCase {
  std::string name;
  std::function<void(cc::IBuilder&)> call;
  Bytes expected;
};

// Integers go out as four bytes, least significant first, and a text as its length followed by its
// bytes: the name "n" becomes 1, 0, 0, 0, 'n'. A list is its count followed by its elements. The
// table is built anew on each call, and the lost-connection test below derives its expected totals
// from its size.
std::vector<RequestCase> RequestCases() {
  return {
      {"close", [](cc::IBuilder& b) { b.close(); }, Header(8)},
      {"numeric domain at the 32-bit limits", [](cc::IBuilder& b) { b.addNumericDomain("n", Range(INT_MIN, INT_MAX)); },
       Join({Header(4), {1, 0, 0, 0, 'n'}, {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}})},
      {"numeric domain with an empty name", [](cc::IBuilder& b) { b.addNumericDomain("", Range(0, -1)); },
       Join({Header(4), {0, 0, 0, 0}, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"symbolic domain, empty list", [](cc::IBuilder& b) { b.addSymbolicDomain("s", SymbolList{}); },
       Join({Header(5), {1, 0, 0, 0, 's'}, {0, 0, 0, 0}})},
      {"symbolic domain, two symbols",
       [](cc::IBuilder& b) {
         // The byte 0xFF on its own is not valid UTF-8, so this symbol shows that texts travel as
         // raw bytes with a byte length, here 1, and are not checked or converted.
         b.addSymbolicDomain("s", SymbolList{"a", "\xFF"});
       },
       Join({Header(5), {1, 0, 0, 0, 's'}, {2, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 0, 0, 0, 0xFF}})},
      {"flagged domain, flag false", [](cc::IBuilder& b) { b.addFlaggedSymbolicDomain("f", SymbolList{"x"}, false); },
       Join({Header(6), {1, 0, 0, 0, 'f'}, {1, 0, 0, 0, 1, 0, 0, 0, 'x'}, {0}})},
      {"flagged domain, flag true", [](cc::IBuilder& b) { b.addFlaggedSymbolicDomain("f", SymbolList{"x"}, true); },
       Join({Header(6), {1, 0, 0, 0, 'f'}, {1, 0, 0, 0, 1, 0, 0, 0, 'x'}, {1}})},
      {"contradiction, empty list and texts",
       [](cc::IBuilder& b) { b.addContradiction({}, cc::CONTRADICTIONTYPE_NOT_AVAILABLE, "", ""); },
       Join({Header(7), {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}})},
      {"contradiction, every kind tag, texts in order",
       [](cc::IBuilder& b) {
         // The kind tag in front of each predicate is 0 for a plain one, 1 for a symbolic one and
         // 2 for a numeric one, and the list keeps its order. The three take 9, 21 and 18 bytes,
         // so with the 9-byte header, the count, the type and the two texts the request is 77
         // bytes long.
         b.addContradiction({Predicate("p"), NumericPredicate("n", {Range(1, 2)}), SymbolicPredicate("s", {"v"})},
                            cc::CONTRADICTIONTYPE_VIOLATION, "1st", "2");
       },
       Join({Header(7),
             {3, 0, 0, 0},
             {0, 0, 0, 0, 1, 0, 0, 0, 'p'},
             {2, 0, 0, 0, 1, 0, 0, 0, 'n', 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
             {1, 0, 0, 0, 1, 0, 0, 0, 's', 1, 0, 0, 0, 1, 0, 0, 0, 'v'},
             {2, 0, 0, 0},
             {3, 0, 0, 0, '1', 's', 't'},
             {1, 0, 0, 0, '2'}})},
      {"contradiction, unnamed type value",
       [](cc::IBuilder& b) { b.addContradiction({}, static_cast<cc::ContradictionType>(1), "a", "b"); },
       Join({Header(7), {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0, 'a'}, {1, 0, 0, 0, 'b'}})},
  };
}

class BuilderProxyRequests : public ::testing::TestWithParam<RequestCase> {
 protected:
  // Must stay above the connection: members are initialised in declaration order and the
  // connection is constructed with this log.
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<FakeConnection> client = std::make_shared<FakeConnection>(false, events);
};

// The inner block ends the proxy's life before the release is examined, so the one request seen
// inside it is the operation and the second one, seen after it, is the release.
TEST_P(BuilderProxyRequests, SendsTheExactRequestAllocatedAtItsSize) {
  {
    // Two separate sets of brokers take part: the broker of the first makes the proxy, and the
    // second is what the proxy is given to use. The cast is needed because the broker hands back
    // the runtime's proxy type, not the interface.
    auto proxy = std::dynamic_pointer_cast<cc::IBuilder>(
        cc::MakeInterfaceBrokers()->broker->makeBuilderProxy(7, client, cc::MakeInterfaceBrokers()));
    ASSERT_TRUE(proxy);
    GetParam().call(*proxy);
    // Stops the test here on a mismatch, since the next lines index the first entry.
    ASSERT_EQ(client->sent.size(), 1u);
    EXPECT_EQ(client->sent[0], GetParam().expected);
    EXPECT_EQ(client->sentCapacities[0], static_cast<int32_t>(GetParam().expected.size()));
    // A vector of one element also proves that there was a single allocation: a request encoded,
    // given up and encoded again would leave two entries.
    EXPECT_EQ(client->allocations, std::vector<int32_t>{static_cast<int32_t>(GetParam().expected.size())});
    EXPECT_TRUE(client->sendFlags[0]);
    // The reply goes back to the runtime.
    EXPECT_EQ(*events, (EventLog{"allocate " + std::to_string(GetParam().expected.size()), "send", "free"}));
  }
  // Dropping the proxy gives its one reference back: 13 bytes, method 3, count 1.
  ASSERT_EQ(client->sent.size(), 2u);
  // A new proxy starts with a count of 1, and that count is the whole body of the release.
  EXPECT_EQ(client->sent[1], Join({Header(3), {1, 0, 0, 0}}));
  EXPECT_EQ(client->removedProxies, std::vector<int32_t>{7});
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, BuilderProxyRequests, ::testing::ValuesIn(RequestCases()),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "flagged domain, flag true" turns into "flagged_domain__flag_true".
                           // Case names must therefore still differ once their punctuation is
                           // gone, or the suite has duplicate names.
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

class ProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<FakeConnection> client = std::make_shared<FakeConnection>(false, events);
  std::shared_ptr<cc::InterfaceBrokers> brokers = cc::MakeInterfaceBrokers();
  // Declared last and so destroyed first: the capture ends before the brokers, the connection and
  // the log are torn down.
  TraceCapture traces;

  // The returned pointer is the proxy's owner, so a test that resets it triggers the release
  // request at that moment.
  std::shared_ptr<cc::IBuilder> Builder(int32_t id) {
    return std::dynamic_pointer_cast<cc::IBuilder>(brokers->broker->makeBuilderProxy(id, client, brokers));
  }
  std::shared_ptr<cc::IContradictionConfiguration> Root(int32_t id) {
    return std::dynamic_pointer_cast<cc::IContradictionConfiguration>(
        brokers->broker->makeContradictionConfigurationProxy(id, client, brokers));
  }
};

// Long lists go into a request sized from the bytes per predicate of the last long list, and are
// encoded again at their exact size when they do not fit there. Either way the request must be the
// one the exact size gives, byte for byte, and every request given up goes back to the runtime.
std::vector<Predicate> LongList(size_t count, const std::function<Predicate(size_t)>& make) {
  std::vector<Predicate> list;
  for (size_t i = 0; i < count; ++i) list.push_back(make(i));
  return list;
}

// Builds the reference result without any proxy: the list goes into a stream of exactly the
// computed size, then header, type and texts are put around it by hand. The type is fixed at 2, so
// callers must send CONTRADICTIONTYPE_VIOLATION for the comparison to hold.
Bytes ExactContradiction(const std::vector<Predicate>& list, const std::string& first, const std::string& second) {
  auto stream = std::make_shared<ipc2::ByteStream>(cc::PredicateListMarshaller::SizeOf(list));
  cc::PredicateListMarshaller::Encode(stream, list, nullptr, nullptr);
  const auto length = [](const std::string& text) {
    // Only the lowest length byte is filled in, which limits this helper to texts shorter than 256
    // bytes; "second" gives 6, 0, 0, 0.
    const auto n = static_cast<uint8_t>(text.size());
    return Bytes{n, 0, 0, 0};
  };
  return Join({Header(7),
               BytesOf(*stream),
               {2, 0, 0, 0},
               length(first),
               Bytes(first.begin(), first.end()),
               length(second),
               Bytes(second.begin(), second.end())});
}

// The steps run in order through one builder, because the size chosen for each long list depends
// on the long list before it. Reordering or removing a step changes which path the later ones
// take.
TEST_F(ProxyTest, LongListsAreSentAsTheirExactEncodingWhateverTheSizeHint) {
  const auto plain = [](size_t i) { return Predicate("p" + std::to_string(i % 100)); };  // 11 or 12 bytes
  // Each name is one byte longer than its plain counterpart: tag, length and text average about
  // 11.9 bytes against 10.9. That is roughly a tenth more, which keeps the list inside the extra
  // eighth.
  const auto plainLonger = [](size_t i) { return Predicate("pp" + std::to_string(i % 100)); };
  // About six times the size of a plain predicate: the first one takes 67 bytes, made of 4 for the
  // tag, 6 for the name, 4 for the count, 24 for each long symbol and 5 for "c".
  const auto symbolic = [](size_t i) -> Predicate {
    return SymbolicPredicate("s" + std::to_string(i), {std::string(20, 'a'), std::string(20, 'b'), "c"});
  };
  // The size swings from 13 bytes with no range to 325 with 39 ranges at 8 bytes each, so an
  // average per predicate says little about the next one.
  const auto manyRanges = [](size_t i) -> Predicate {
    return NumericPredicate("n", std::vector<Range>(i % 40, Range(static_cast<int>(i), -1)));
  };
  const auto mixed = [&](size_t i) -> Predicate {
    switch (i % 3) {
      case 0:
        return plain(i);
      case 1:
        return symbolic(i);
      default:
        return manyRanges(i);
    }
  };
  // Lists of 255 and 256 entries stand on either side of the boundary between short and long. The
  // short one must leave the hint alone, since the step after it is meant to be measured against
  // the 256 plain predicates.
  const struct {
    std::string name;
    std::vector<Predicate> list;
  } steps[] = {
      {"the first long list, no hint yet", LongList(300, plain)},
      {"more bytes per predicate than the hint and its eighth", LongList(400, symbolic)},
      {"fewer bytes per predicate, the shortest long list", LongList(256, plain)},
      {"a short list, sized exactly", LongList(255, symbolic)},
      {"a little more per predicate than the hint, within its eighth", LongList(300, plainLonger)},
      {"ranges that overflow the hinted request in one piece", LongList(500, manyRanges)},
      {"mixed kinds", LongList(3000, mixed)},
      {"the first list once more", LongList(300, plain)},
      {"a short list of nothing", {}},
      {"a long list after a short one", LongList(1000, symbolic)},
  };
  auto builder = Builder(7);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    client->sent.clear();
    events->clear();
    builder->addContradiction(step.list, cc::CONTRADICTIONTYPE_VIOLATION, "first", "second");
    ASSERT_EQ(client->sent.size(), 1u);
    EXPECT_EQ(client->sent[0], ExactContradiction(step.list, "first", "second"));
    // One reply freed, and every request allocated but not sent freed as well.
    EXPECT_EQ(std::count(events->begin(), events->end(), "send"), 1);
    // The request that is sent is not freed by the caller, but its reply is, so the numbers
    // balance. With one retry there are two allocations, one send and two frees: the abandoned
    // request and the reply.
    EXPECT_EQ(std::count_if(events->begin(), events->end(),
                            [](const std::string& e) { return e.rfind("allocate ", 0) == 0; }),
              std::count(events->begin(), events->end(), "free"));
  }
}

TEST_F(ProxyTest, BuilderOperationsOnALostConnectionReturnQuietly) {
  client->lost = true;
  auto builder = Builder(7);
  // None of these operations returns a value, so a missing reply leaves the caller with nothing to
  // be told and no report is expected.
  for (const RequestCase& c : RequestCases()) c.call(*builder);
  builder.reset();
  EXPECT_TRUE(traces.Fatals().empty());
  // Every call and the release still went to Send, and every empty reply was given back.
  EXPECT_EQ(client->sent.size(), RequestCases().size() + 1);
  // The cast matches the signed type that std::count returns and avoids a comparison of signed
  // with unsigned.
  EXPECT_EQ(std::count(events->begin(), events->end(), "free empty"), static_cast<long>(RequestCases().size() + 1));
  EXPECT_EQ(client->removedProxies, std::vector<int32_t>{7});
}

TEST_F(ProxyTest, OpenBuilderSendsNineBytesAndAShortReplyIsAnError) {
  auto root = Root(7);
  client->peer.reset();
  // The fake answers with a 0-byte stream, too short for a reference: the decode error passes out.
  EXPECT_THROW(root->openBuilder(), ipc2::StreamError);
  EXPECT_EQ(client->sent[0], Header(2));
}

TEST_F(ProxyTest, OpenBuilderOnALostConnectionReportsOnceAndReturnsEmpty) {
  // Unlike the builder operations, openBuilder has a result to deliver, so losing the connection
  // must be reported as well as answered with an empty pointer.
  client->lost = true;
  auto root = Root(7);
  EXPECT_EQ(root->openBuilder(), nullptr);
  auto fatals = traces.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].message,
            "The connection was lost unexpectedly during method call but 'ContradictionConfiguration.openBuilder' has "
            "a return value or out params!");
  EXPECT_EQ(fatals[0].function, "zyk::iface::chconfigi::ContradictionConfigurationProxy::openBuilder");
  EXPECT_EQ(fatals[0].file, "chconfigiproxy");
  EXPECT_EQ(fatals[0].component, "CHCONFIGI");
  EXPECT_EQ(fatals[0].code1, 1);
  EXPECT_EQ(fatals[0].code2, 11504);
  // The empty reply is given back on the failure path too, as the last thing that happens.
  EXPECT_EQ(events->back(), "free empty");
}

TEST_F(ProxyTest, RootProxyReleasesWithMethodOneAndItsCount) {
  auto root = Root(0);
  auto* proxy = dynamic_cast<ipc2::IProxy*>(root.get());
  // Stands in for two further decodes of the same reference: the count goes from 1 to 3, and 3 is
  // what the release must carry.
  proxy->IncreaseReferenceCount();
  proxy->IncreaseReferenceCount();
  root.reset();
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->sent[0], (Bytes{0, 0, 0, 0, 0x2A, 1, 0, 0, 0, 3, 0, 0, 0}));
  // The proxy leaves the table only after the release was sent and its reply freed; 13 is the
  // 9-byte header plus the 4-byte count.
  EXPECT_EQ(*events, (EventLog{"allocate 13", "send", "free", "remove proxy 0"}));
}

// A release that throws (as every call without reply does under IPC2_CALL_FAILURES=throw) still
// takes the proxy off the table.
TEST_F(ProxyTest, DestructorSwallowsAFailingRelease) {
  auto builder = Builder(7);
  client->throwOnSend = true;
  // Destructors are noexcept by default, so an exception that escaped from one would end the
  // process instead of reaching this check.
  EXPECT_NO_THROW(builder.reset());
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->removedProxies, std::vector<int32_t>{7});
}

// The runtime's CallError passes through openBuilder as it is, with no fatal report of its own.
TEST_F(ProxyTest, OpenBuilderPassesACallErrorOnWithoutAReport) {
  struct ThrowingConnection : FakeConnection {
    using FakeConnection::FakeConnection;
    std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool waitForReply) override {
      // The base class records the request first, and its reply is discarded before the error is
      // thrown.
      FakeConnection::Send(std::move(request), waitForReply);
      throw ipc2::CallError("fake:peer gave no reply: the implementation failed");
    }
  };
  // The replacement has to happen before the root proxy is made, because the proxy is given
  // whichever connection the fixture holds at that moment.
  client = std::make_shared<ThrowingConnection>(false, events);
  auto root = Root(7);
  try {
    root->openBuilder();
    ADD_FAILURE() << "no CallError";
  } catch (const ipc2::CallError& error) {
    EXPECT_STREQ(error.what(), "fake:peer gave no reply: the implementation failed");
  }
  EXPECT_TRUE(traces.Fatals().empty());
}

// The status belongs to proxies: an empty pointer or a local object is refused, whatever the call.
TEST_F(ProxyTest, ConnectionStatusAndLossCallbacksNeedAProxy) {
  struct LocalBuilder : cc::IBuilder {
    void addNumericDomain(const std::string&, const Range&) override {}
    void addSymbolicDomain(const std::string&, const SymbolList&) override {}
    void addFlaggedSymbolicDomain(const std::string&, const SymbolList&, bool) override {}
    void addContradiction(const std::vector<Predicate>&, cc::ContradictionType, const std::string&,
                          const std::string&) override {}
    void close() override {}
  };
  struct LocalService : cc::IContradictionConfiguration {
    std::shared_ptr<cc::IBuilder> openBuilder() override { return nullptr; }
  };
  const auto local = std::make_shared<LocalService>();
  const auto none = [](const std::string&) {};
  EXPECT_THROW(cc::ConnectionStatusOf(std::shared_ptr<cc::IBuilder>(std::make_shared<LocalBuilder>())),
               std::invalid_argument);
  EXPECT_THROW(cc::ConnectionStatusOf(std::shared_ptr<cc::IBuilder>()), std::invalid_argument);
  EXPECT_THROW(cc::ConnectionStatusOf(std::shared_ptr<cc::IContradictionConfiguration>(local)), std::invalid_argument);
  EXPECT_THROW(cc::OnConnectionLost(local, none), std::invalid_argument);
  EXPECT_THROW(cc::OnConnectionLost(nullptr, none), std::invalid_argument);
  // Here the proxy is a real one and the callback is missing, so the refusal concerns the second
  // argument.
  EXPECT_THROW(cc::OnConnectionLost(Root(7), nullptr), std::invalid_argument);
  try {
    // That this call throws is already established above; the repeat is there to compare the text
    // of the message.
    cc::ConnectionStatusOf(std::shared_ptr<cc::IBuilder>(std::make_shared<LocalBuilder>()));
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "chconfigi: ConnectionStatusOf needs a proxy; this IBuilder is a local object");
  }
  // A proxy on a handler without a connection: not connected, and says so.
  const cc::ConnectionStatus status = cc::ConnectionStatusOf(Builder(7));
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.endpoint, "fake:peer");
  EXPECT_EQ(status.lostReason, "not connected");
}

TEST_F(ProxyTest, ACallThatFailsInTheRuntimePassesTheErrorToTheCaller) {
  auto builder = Builder(7);
  client->throwOnSend = true;
  EXPECT_THROW(builder->close(), ipc2::Error);
  // Sending works again before the proxy goes out of scope, so its release takes the normal path.
  client->throwOnSend = false;
}

}  // namespace
}  // namespace chconfigi_test
