// SPDX-License-Identifier: MIT
// The stubs fed crafted requests: dispatch of every id, order of free, call and reply, unsupported
// ids, release counts, and stubs that serve nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "fakeconnection.h"
#include "predicatelistreuse.h"

namespace chconfigi_test {
namespace {

using cc::Range;
using cc::SymbolList;

// A request as the runtime hands it to a stub: object id already read.
std::shared_ptr<ipc2::ByteStream> Request(uint8_t moduleId, int32_t methodId, const Bytes& body) {
  // Converting to unsigned lets negative ids through intact: -1 becomes four bytes of 0xFF, which
  // the tests of unsupported ids rely on.
  const auto m = static_cast<uint32_t>(methodId);
  Bytes bytes = Join({{5, 0, 0, 0, moduleId},
                      {static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m >> 16),
                       static_cast<uint8_t>(m >> 24)},
                      body});
  auto request = StreamOf(bytes);
  // Moves the read position past the object id, so the stub starts at the module byte.
  request->Read(4);
  return request;
}

// Uses the real marshaller, so these requests follow whatever layout it writes. The dispatch cases
// below spell out their bytes by hand and check that layout independently.
Bytes PredicateListBytes(const std::vector<cc::Predicate>& list) {
  auto stream = std::make_shared<ipc2::ByteStream>(cc::PredicateListMarshaller::SizeOf(list));
  cc::PredicateListMarshaller::Encode(stream, list, nullptr, nullptr);
  return BytesOf(*stream);
}

// Writes all four length bytes, so a text of any size that fits in them can be sent.
Bytes TextBytes(const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  return Join({{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 24)},
               Bytes(text.begin(), text.end())});
}

// An addContradiction request (method 7) carrying `list`.
std::shared_ptr<ipc2::ByteStream> ContradictionRequest(const std::vector<cc::Predicate>& list,
                                                       cc::ContradictionType type = cc::CONTRADICTIONTYPE_VIOLATION,
                                                       const std::string& first = "one",
                                                       const std::string& second = "two") {
  // The body follows the order in which the stub reads it: predicates, type, first text, second
  // text. The type is written as a plain number, so values without a name pass as well.
  const auto t = static_cast<uint32_t>(type);
  return Request(0x2A, 7,
                 Join({PredicateListBytes(list),
                       {static_cast<uint8_t>(t), static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t >> 16),
                        static_cast<uint8_t>(t >> 24)},
                       TextBytes(first),
                       TextBytes(second)}));
}

class StubTest : public ::testing::Test {
 protected:
  // Tests that encode references leave stubs in the server's table, and those stubs were handed
  // the server; dropping them here happens while every member still exists.
  ~StubTest() override { server->Drop(); }

  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<FakeConnection> server = std::make_shared<FakeConnection>(true, events);
  std::shared_ptr<cc::InterfaceBrokers> brokers = cc::MakeInterfaceBrokers();
  std::shared_ptr<RecordingBuilder> builder = std::make_shared<RecordingBuilder>(events);
  TraceCapture traces;

  std::shared_ptr<ipc2::IStub> BuilderStub(std::shared_ptr<cc::IBuilder> implementation) {
    // Read in a statement of its own because the pointer is moved from in the call below, and the
    // order in which arguments are evaluated is not fixed.
    void* address = implementation.get();
    return brokers->broker->makeBuilderStub(address, 5, server, brokers, std::move(implementation));
  }
  std::shared_ptr<ipc2::IStub> RootStub(std::shared_ptr<cc::IContradictionConfiguration> implementation) {
    // A null implementation is accepted here and gives a null address, which the test of a root
    // stub without implementation uses.
    void* address = implementation.get();
    return brokers->broker->makeContradictionConfigurationStub(address, 0, server, brokers, std::move(implementation));
  }

  // Checks that exactly one report was captured and what it says. ASSERT_EQ returns only from this
  // helper, so a caller carries on after a failure here.
  void ExpectOneFatal(const std::string& function, const std::string& message) {
    auto fatals = traces.Fatals();
    ASSERT_EQ(fatals.size(), 1u) << function;
    EXPECT_EQ(fatals[0].function, function);
    EXPECT_EQ(fatals[0].message, message);
    EXPECT_EQ(fatals[0].file, "chconfigistub");
    EXPECT_EQ(fatals[0].component, "CHCONFIGI");
    EXPECT_EQ(fatals[0].code1, 1);
    EXPECT_EQ(fatals[0].code2, 11504);
  }
};

// A raw request body and the log line the recording builder must produce from it, which ties the
// bytes to the decoded arguments.
struct DispatchCase {
  int32_t methodId;
  Bytes body;
  std::string call;
};

// Covers every builder operation, ids 4 to 8. Release, id 3, is left out because it never reaches
// the implementation. A symbol count of -1, sent as four bytes of 0xFF, is decoded as an empty
// list, and a contradiction type without a name, such as 9, arrives unchanged.
std::vector<DispatchCase> DispatchCases() {
  return {
      {4,
       {2, 0, 0, 0, 'n', 'm', 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F},
       Line(testsupport::NumericDomainCall("nm", Range(INT_MIN, INT_MAX)))},
      {5,
       {1, 0, 0, 0, 's', 2, 0, 0, 0, 1, 0, 0, 0, 'b', 1, 0, 0, 0, 'a'},
       Line(testsupport::SymbolicDomainCall("s", SymbolList{"b", "a"}))},
      {5, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, Line(testsupport::SymbolicDomainCall("", SymbolList{}))},
      {6, {1, 0, 0, 0, 'f', 0, 0, 0, 0, 1}, Line(testsupport::FlaggedSymbolicDomainCall("f", SymbolList{}, true))},
      {6, {1, 0, 0, 0, 'f', 0, 0, 0, 0, 0}, Line(testsupport::FlaggedSymbolicDomainCall("f", SymbolList{}, false))},
      {7,
       {2, 0, 0,   0, 0,   0,   0,   0,   1,   0, 0, 0, 'p', 2,   0,   0,   0,   1,   0,
        0, 0, 'n', 0, 0,   0,   0,  // predicates
        9, 0, 0,   0,               // type 9
        5, 0, 0,   0, 'f', 'i', 'r', 's', 't', 6, 0, 0, 0,   's', 'e', 'c', 'o', 'n', 'd'},
       Line(testsupport::ContradictionCall({cc::Predicate("p"), cc::NumericPredicate("n", {})},
                                           static_cast<cc::ContradictionType>(9), "first", "second"))},
      {8, {}, Line(testsupport::CloseCall())},
  };
}

// The request is freed before the implementation runs, so the arguments must be fully decoded
// copies by then and may not point into the request.
TEST_F(StubTest, BuilderStubDecodesFreesCallsThenAllocatesTheEmptyReply) {
  auto stub = BuilderStub(builder);
  for (const DispatchCase& c : DispatchCases()) {
    for (uint8_t moduleId : {uint8_t{0x2A}, uint8_t{0xEE}}) {  // the module byte does not matter
      events->clear();
      server->freed.clear();
      auto request = Request(moduleId, c.methodId, c.body);
      auto reply = stub->Receive(request, server);
      ASSERT_TRUE(reply) << c.call;
      // An empty reply is still a reply: a stream of size 0 tells the client that the call was
      // done, while a null one means that there is no answer.
      EXPECT_EQ(reply->Size(), 0) << c.call;
      EXPECT_EQ(*events, (EventLog{"free", c.call, "allocate 0"})) << c.call;
      // Exactly one stream was freed, and it is the request that was passed in.
      EXPECT_EQ(server->freed, std::vector<const void*>{request.get()});
    }
  }
  EXPECT_TRUE(traces.Fatals().empty());
}

// A decoded symbol list the implementation has seen goes to the runtime to be dropped after the
// reply, whole and unchanged; an empty list or a call without one hands nothing over. A predicate
// list stays with the builder's stub, to be decoded into by its next call.
TEST_F(StubTest, BuilderStubHandsDecodedSymbolListsOverForAfterTheReply) {
  auto stub = BuilderStub(builder);
  const struct {
    int32_t methodId;
    Bytes body;
    // How many lists the call is expected to hand over. Both symbolic operations hand over one if
    // it has entries, and addContradiction none, since its list stays with the stub.
    size_t kept;
  } cases[] = {
      {5, {1, 0, 0, 0, 's', 2, 0, 0, 0, 1, 0, 0, 0, 'b', 1, 0, 0, 0, 'a'}, 1},
      {5, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {6, {1, 0, 0, 0, 'f', 1, 0, 0, 0, 1, 0, 0, 0, 'x', 1}, 1},
      {7, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'p', 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {7, {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {8, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.methodId);
    server->keptForAfterReply.clear();
    ASSERT_TRUE(stub->Receive(Request(0x2A, c.methodId, c.body), server));
    EXPECT_EQ(server->keptForAfterReply.size(), c.kept);
  }
  // The list handed over is the symbols as decoded.
  server->keptForAfterReply.clear();
  stub->Receive(Request(0x2A, 5, {1, 0, 0, 0, 's', 2, 0, 0, 0, 1, 0, 0, 0, 'b', 1, 0, 0, 0, 'a'}), server);
  ASSERT_EQ(server->keptForAfterReply.size(), 1u);
  // The runtime holds the list without its type, so the cast must name exactly the type the stub
  // handed over.
  EXPECT_EQ(*std::static_pointer_cast<SymbolList>(server->keptForAfterReply[0]), (SymbolList{"b", "a"}));
}

// When the lists kept in the process already stand for the whole budget, the stub keeps none and
// hands its predicates to the runtime instead, as decoded.
TEST_F(StubTest, BuilderStubHandsItsPredicatesOverWhenTheBudgetIsTaken) {
  // A second holder, unrelated to the stub, that fills the budget shared by the whole process.
  cc::detail::SparePredicateList others;
  std::vector<cc::Predicate> held = {cc::Predicate("held elsewhere")};
  // Claims whatever is left, taking into account bytes that may already be kept elsewhere, so the
  // total lands exactly on the limit and the stub has no room at all.
  ASSERT_TRUE(
      others.Keep(held, cc::detail::SparePredicateList::kBudgetBytes - cc::detail::SparePredicateList::KeptBytes()));
  auto stub = BuilderStub(builder);
  const std::vector<cc::Predicate> list = {cc::Predicate("p"), cc::NumericPredicate("n", {Range(1, 2)})};
  // Running the call twice shows that a refused list leaves nothing behind: the second call has to
  // decode into a new list and hands that one over as well.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    server->keptForAfterReply.clear();
    ASSERT_TRUE(stub->Receive(ContradictionRequest(list), server));
    ASSERT_EQ(server->keptForAfterReply.size(), 1u);
    const auto& handedOver = *std::static_pointer_cast<std::vector<cc::Predicate>>(server->keptForAfterReply[0]);
    EXPECT_EQ(Describe(handedOver), Describe(list));
  }
  // The total has not moved, so the stub neither added to it nor gave back bytes it did not own.
  EXPECT_EQ(cc::detail::SparePredicateList::KeptBytes(), cc::detail::SparePredicateList::kBudgetBytes);
  // Taking the list back returns its share of the budget, which makes room for the stub below.
  others.Take();
  // With room again the stub keeps its list.
  server->keptForAfterReply.clear();
  ASSERT_TRUE(stub->Receive(ContradictionRequest(list), server));
  EXPECT_TRUE(server->keptForAfterReply.empty());
}

// Lists that differ in length, kinds, range and symbol counts and heap strings, one after another
// into one builder's stub: each call sees its own list exactly, nothing of the one before.
TEST_F(StubTest, ConsecutiveContradictionsReachTheBuilderEachAsSent) {
  using cc::NumericPredicate;
  using cc::Predicate;
  using cc::SymbolicPredicate;
  // Fifty characters exceed the internal buffer of the common std::string implementations, so this
  // text lives on the heap and would expose storage that is reused wrongly.
  const std::string heap(50, 'h');
  const std::vector<Predicate> mixed = {Predicate("p"), NumericPredicate("n", {Range(1, 2), Range(3, 4)}),
                                        SymbolicPredicate("s", {"a", heap})};
  // Compared with the mixed list, the kinds at the same positions differ and there are more
  // entries, so decoding one after the other has to change the kind of existing elements as well
  // as add new ones.
  const std::vector<Predicate> longerSwapped = {
      SymbolicPredicate("s2", {"x", "y", "z"}), Predicate(heap), NumericPredicate("n2", {Range(-1, -1)}),
      NumericPredicate("n3", {Range(5, 6), Range(7, 8), Range(9, 10)}), Predicate("tail")};
  const std::vector<Predicate> shorter = {NumericPredicate(heap, {}), SymbolicPredicate("", {heap, heap, ""})};
  // The orders cover growing, shrinking, an empty list between two full ones and the same list
  // twice, because leftovers would show up in different places in each of them.
  const std::vector<std::vector<std::vector<Predicate>>> sequences = {
      {mixed, longerSwapped},          {longerSwapped, mixed}, {mixed, shorter, longerSwapped},
      {longerSwapped, shorter, mixed}, {mixed, {}, mixed},     {shorter, shorter, mixed},
  };
  for (const auto& sequence : sequences) {
    // A fresh stub for every sequence, so that its first call starts without a list from the
    // sequence before.
    auto stub = BuilderStub(builder);
    events->clear();
    EventLog expected;
    for (size_t i = 0; i < sequence.size(); ++i) {
      // The position serves as the type, so two calls with the same list can still be told apart
      // in the log.
      const auto type = static_cast<cc::ContradictionType>(i);
      ASSERT_TRUE(stub->Receive(ContradictionRequest(sequence[i], type, "first", "second"), server));
      expected.insert(
          expected.end(),
          {"free", Line(testsupport::ContradictionCall(sequence[i], type, "first", "second")), "allocate 0"});
    }
    // Comparing the whole log also fixes the order within each call: a sequence of three must give
    // nine entries, free, call and allocation for each request.
    EXPECT_EQ(*events, expected);
  }
}

// An implementation that keeps share() views of what it was given sees them unchanged by later calls,
// while each later call still gets its own values.
class ViewKeepingBuilder final : public cc::IBuilder {
 public:
  void addNumericDomain(const std::string&, const Range&) override {}
  void addSymbolicDomain(const std::string&, const SymbolList&) override {}
  void addFlaggedSymbolicDomain(const std::string&, const SymbolList&, bool) override {}
  void addContradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType, const std::string&,
                        const std::string&) override {
    // Taken during the call, because the stub may decode the next request into this same list
    // afterwards.
    seen.push_back(Describe(predicates));
    for (const cc::Predicate& p : predicates) {
      if (p.instanceOf<cc::NumericPredicate>()) {
        // The view is kept beyond the call, and its text is recorded at once, so a later change to
        // the shared data would make the two disagree.
        numericViews.push_back(p.share<cc::NumericPredicate>());
        numericTexts.push_back(Describe(numericViews.back()));
      } else if (p.instanceOf<cc::SymbolicPredicate>()) {
        symbolicViews.push_back(p.share<cc::SymbolicPredicate>());
        symbolicTexts.push_back(Describe(symbolicViews.back()));
      }
    }
  }
  void close() override {}

  std::vector<std::string> seen;
  std::vector<cc::NumericPredicate> numericViews;
  std::vector<std::string> numericTexts;
  std::vector<cc::SymbolicPredicate> symbolicViews;
  std::vector<std::string> symbolicTexts;
};

TEST_F(StubTest, SharedViewsAnImplementationKeptStayAsTheyWereAcrossLaterCalls) {
  using cc::NumericPredicate;
  using cc::Predicate;
  using cc::SymbolicPredicate;
  auto keeper = std::make_shared<ViewKeepingBuilder>();
  auto stub = BuilderStub(keeper);
  const std::string heap(30, 'v');
  // Each call has the same kinds at the same positions but different values, which is the
  // arrangement where decoding into the old elements would overwrite what the kept views refer to.
  const std::vector<std::vector<Predicate>> calls = {
      {NumericPredicate("n", {Range(1, 2)}), SymbolicPredicate("s", {heap, "b"}), Predicate("p")},
      {NumericPredicate("n'", {Range(3, 4), Range(5, 6)}), SymbolicPredicate("s'", {"c"}), Predicate("p'")},
      {NumericPredicate("n''", {}), SymbolicPredicate("s''", {heap + heap}), Predicate("p''")},
  };
  std::vector<std::string> sent;
  for (const auto& list : calls) {
    ASSERT_TRUE(stub->Receive(ContradictionRequest(list), server));
    sent.push_back(Describe(list));
  }
  EXPECT_EQ(keeper->seen, sent);
  // Every call contributes one numeric and one symbolic predicate, so the views line up with the
  // calls by index in the loop below.
  ASSERT_EQ(keeper->numericViews.size(), calls.size());
  ASSERT_EQ(keeper->symbolicViews.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // Finds a view that changed after its call, while the comparison with the sent list finds one
    // that was wrong from the start.
    EXPECT_EQ(Describe(keeper->numericViews[i]), keeper->numericTexts[i]);
    EXPECT_EQ(Describe(keeper->symbolicViews[i]), keeper->symbolicTexts[i]);
    EXPECT_EQ(Describe(keeper->numericViews[i]), Describe(calls[i][0]));
  }
}

// A request that fails to decode leaves the stub's kept list behind it: the next good request is
// decoded whole, with nothing of the failed one or the one before.
TEST_F(StubTest, AContradictionThatFailsToDecodeDoesNotSpoilTheNext) {
  auto stub = BuilderStub(builder);
  const std::vector<cc::Predicate> first = {cc::SymbolicPredicate("s", {"a", "b"}), cc::Predicate("p")};
  const std::vector<cc::Predicate> second = {cc::NumericPredicate("n", {Range(1, 2)})};
  // A good request comes first so that the stub already keeps a list when the damaged one arrives.
  ASSERT_TRUE(stub->Receive(ContradictionRequest(first), server));
  Bytes cut = PredicateListBytes({cc::SymbolicPredicate("t", {"c", "d", "e"}), cc::Predicate("q")});
  // The final predicate "q" takes 9 bytes: tag, length and one character. Removing 3 leaves its
  // tag and half of its length, so the symbolic predicate before it is decoded completely and the
  // failure comes in the middle of the list.
  cut.resize(cut.size() - 3);
  EXPECT_THROW(stub->Receive(Request(0x2A, 7, cut), server), ipc2::StreamError);
  // Drops the entries of the first call, so what follows belongs to the second good request alone.
  events->clear();
  ASSERT_TRUE(stub->Receive(ContradictionRequest(second), server));
  EXPECT_EQ(
      *events,
      (EventLog{"free", Line(testsupport::ContradictionCall(second, cc::CONTRADICTIONTYPE_VIOLATION, "one", "two")),
                "allocate 0"}));
}

// The published description names each builder operation by the method the stub calls for its id.
TEST_F(StubTest, TheServiceDescriptionNamesTheMethodEachIdReaches) {
  const cc::ServiceDescription service = cc::DescribeService();
  ASSERT_EQ(service.interfaces.size(), 2u);
  std::vector<int32_t> ids;
  for (const auto& interface : service.interfaces)
    for (const auto& operation : interface.operations) ids.push_back(operation.methodId);
  std::sort(ids.begin(), ids.end());
  // Ids run across both interfaces without overlap: 0 to 2 belong to the root and 3 to 8 to the
  // builder. Sorting makes the check independent of the order in which they are described.
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8})) << "every id once, none missing";

  const cc::InterfaceDescription& builderInterface = service.interfaces[1];
  ASSERT_EQ(builderInterface.name, "IBuilder");
  auto stub = BuilderStub(builder);
  for (const cc::OperationDescription& operation : builderInterface.operations) {
    // Release is handled between stub and runtime and makes no call on the builder, so there would
    // be no log entry to compare its name with.
    if (operation.name == "release") continue;
    SCOPED_TRACE(operation.name);
    // Kept in a variable because the search result points into it, and because separate calls for
    // begin and end would give iterators of two different vectors.
    const std::vector<DispatchCase> cases = DispatchCases();
    auto found = std::find_if(cases.begin(), cases.end(),
                              [&](const DispatchCase& c) { return c.methodId == operation.methodId; });
    ASSERT_NE(found, cases.end());
    events->clear();
    ASSERT_TRUE(stub->Receive(Request(1, found->methodId, found->body), server));
    ASSERT_EQ(events->size(), 3u);
    // The middle one of the three entries is the call itself. The opening bracket makes the name
    // match completely and not just as the beginning of a longer one.
    EXPECT_THAT((*events)[1], ::testing::StartsWith(operation.name + "("));
  }
  EXPECT_EQ(service.interfaces[0].operations[2].name, "openBuilder");
  EXPECT_EQ(service.interfaces[0].operations[2].methodId, 2);
  EXPECT_EQ(service.interfaceVersion, "1.0.0");
  EXPECT_EQ(service.protocolChecksum.size(), 32u);
}

TEST_F(StubTest, BuilderStubPassesADecodeErrorOnWithoutCallingOrFreeing) {
  auto stub = BuilderStub(builder);
  // The body announces one predicate and then ends, so decoding fails before the request is freed
  // and before the builder is touched. The request is still the caller's to deal with.
  EXPECT_THROW(stub->Receive(Request(0, 7, {1, 0, 0, 0}), server), ipc2::StreamError);
  EXPECT_TRUE(events->empty());
}

TEST_F(StubTest, UnsupportedIdsMakeOneReportAnEmptyReplyAndNoCall) {
  auto builderStub = BuilderStub(builder);
  auto service = std::make_shared<FixedService>(builder);
  auto rootStub = RootStub(service);
  struct Unsupported {
    std::shared_ptr<ipc2::IStub> stub;
    std::vector<int32_t> ids;
    std::string function;
    std::string interfaceName;
  };
  // Ids that are valid on one interface are unsupported on the other: 0, 1 and 2 are root methods,
  // and 3 to 8 are builder methods. Negative and extreme values must take the same path.
  const std::vector<Unsupported> cases = {
      {builderStub, {0, 1, 2, 9, -1, INT_MIN, INT_MAX}, "zyk::iface::chconfigi::BuilderStub::Receive", "Builder"},
      {rootStub,
       {3, 4, 5, 6, 7, 8, 9, -1, INT_MAX},
       "zyk::iface::chconfigi::ContradictionConfigurationStub::Receive",
       "ContradictionConfiguration"},
  };
  for (const auto& c : cases) {
    for (int32_t id : c.ids) {
      // A new capture for every id, so each one is shown to cause exactly one report.
      TraceCapture capture;
      events->clear();
      auto reply = c.stub->Receive(Request(0x2A, id, {1, 0, 0, 0}), server);
      EXPECT_EQ(reply, nullptr) << id;
      EXPECT_TRUE(events->empty()) << "id " << id << ": nothing is freed, called or allocated";
      // The client is told why there is no reply.
      ASSERT_FALSE(server->noReplyReasons.empty());
      // Reasons pile up in the fake over the loop, so the last one is the one for this id.
      EXPECT_EQ(server->noReplyReasons.back(), "unsupported method " + std::to_string(id) + " of " + c.interfaceName);
      auto fatals = capture.Fatals();
      ASSERT_EQ(fatals.size(), 1u) << id;
      EXPECT_EQ(fatals[0].function, c.function);
      EXPECT_EQ(fatals[0].message, "Unsupported method");
      EXPECT_EQ(fatals[0].file, "chconfigistub");
      EXPECT_EQ(fatals[0].code2, 11504);
    }
  }
  EXPECT_EQ(service->opened, 0);
}

TEST_F(StubTest, ReleaseOfTheWholeCountReachesZeroWithoutReport) {
  auto stub = BuilderStub(builder);
  // The stub starts with a count of 1, so this makes it 2, as if its reference had been sent
  // twice.
  stub->IncreaseReferenceCount();
  auto request = Request(0x2A, 3, {2, 0, 0, 0});
  auto reply = stub->Receive(request, server);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Size(), 0);
  EXPECT_EQ(server->releases, (std::vector<std::pair<std::string, int32_t>>{{"Builder", 2}}));
  // Release allocates its reply before it frees the request, the reverse of the builder operations
  // above.
  EXPECT_EQ(*events, (EventLog{"allocate 0", "free"}));
  EXPECT_EQ(stub->DecreaseReferenceCount(0), 0);
  EXPECT_TRUE(traces.Fatals().empty());
}

TEST_F(StubTest, ReleaseOfMoreThanTheCountGoesNegativeWithOneReport) {
  auto stub = BuilderStub(builder);
  stub->IncreaseReferenceCount();
  // The count is 2 and the client gives back 3, which leaves -1.
  stub->Receive(Request(0x2A, 3, {3, 0, 0, 0}), server);
  ExpectOneFatal("zyk::iface::chconfigi::BuilderStub::DecreaseReferenceCount", "Negative reference count");
  EXPECT_EQ(stub->DecreaseReferenceCount(0), -1);
}

TEST_F(StubTest, HostileReleaseCountsDoNotOverflow) {
  auto stub = RootStub(std::make_shared<FixedService>(builder));
  // Subtracting INT_MIN from 1 cannot be done in signed 32-bit arithmetic without overflow.
  // Computed modulo 2^32 it gives 0x80000001, read as -2147483647, which is negative and so
  // reported.
  EXPECT_EQ(stub->DecreaseReferenceCount(INT_MIN), static_cast<int32_t>(1u + 0x80000000u));
  // From there, taking away 0x7FFFFFFF leaves 2. That is positive again, so it adds no second
  // report and the check for a single one holds.
  EXPECT_EQ(stub->DecreaseReferenceCount(INT_MAX), static_cast<int32_t>(0x80000001u - 0x7FFFFFFFu));
  ExpectOneFatal("zyk::iface::chconfigi::ContradictionConfigurationStub::DecreaseReferenceCount",
                 "Negative reference count");
}

TEST_F(StubTest, RootStubReleaseGoesThroughItsOwnConnection) {
  auto stub = RootStub(std::make_shared<FixedService>(builder));
  auto other = std::make_shared<FakeConnection>(true, events);
  // The connection passed to Receive differs from the one the stub was made with: the first only
  // allocates the reply, and the count goes down on the second.
  stub->Receive(Request(0, 1, {1, 0, 0, 0}), other);
  EXPECT_EQ(server->releases, (std::vector<std::pair<std::string, int32_t>>{{"ContradictionConfiguration", 1}}));
  EXPECT_TRUE(other->releases.empty());
  EXPECT_EQ(other->allocations, std::vector<int32_t>{0});
}

TEST_F(StubTest, RootRequestAnswersWithItsOwnReferenceAndTheVersion) {
  auto service = std::make_shared<FixedService>(builder);
  // Fixes the id the next stub will get, so the reply can be compared byte for byte.
  server->SkipIdsTo(0x11);
  auto stub = RootStub(service);
  auto request = Request(0, 0, {});
  auto reply = stub->Receive(request, server);
  ASSERT_TRUE(reply);
  // The reference takes 4 bytes, the length of the version 4 more and the text "1.0.0" 5, which is
  // the 13 in the allocation.
  EXPECT_EQ(BytesOf(*reply), (Bytes{0x11, 0, 0, 0, 5, 0, 0, 0, '1', '.', '0', '.', '0'}));
  EXPECT_EQ(*events, (EventLog{"allocate 13", "free"}));
  ASSERT_EQ(server->stubRequests.size(), 1u);
  // The object is looked up by the address of its interface, so the cast matters: a pointer to the
  // concrete class need not have the same value.
  EXPECT_EQ(server->stubRequests[0],
            (std::pair<void*, std::string>{static_cast<cc::IContradictionConfiguration*>(service.get()),
                                           "ContradictionConfiguration"}));
}

TEST_F(StubTest, OpenBuilderFreesCallsThenEncodesTheBuildersStub) {
  auto service = std::make_shared<FixedService>(builder);
  auto stub = RootStub(service);
  server->SkipIdsTo(0x0102);
  auto reply = stub->Receive(Request(0, 2, {}), server);
  ASSERT_TRUE(reply);
  EXPECT_EQ(BytesOf(*reply), (Bytes{0x02, 0x01, 0, 0}));
  // The request goes back before the service is called, and the reply is allocated only once there
  // is a builder to encode. The service writes no entry of its own, so its call is checked through
  // its counter.
  EXPECT_EQ(*events, (EventLog{"free", "allocate 4"}));
  EXPECT_EQ(service->opened, 1);
  // The builder's stub serves exactly that builder.
  auto builderStub = server->GetStub(0x0102);
  EXPECT_EQ(brokers->broker->getBuilderInstance(builderStub), builder);
  // The stub reports the interface address, which is what a later encode of the same builder is
  // matched against.
  EXPECT_EQ(builderStub->GetImplementationAddress(), static_cast<cc::IBuilder*>(builder.get()));
}

TEST_F(StubTest, AnEmptyBuilderGetsAStubThatServesNothing) {
  auto service = std::make_shared<FixedService>(nullptr);
  auto stub = RootStub(service);
  auto reply = stub->Receive(Request(0, 2, {}), server);
  ASSERT_TRUE(reply);
  const int32_t id = server->LastStubId();
  // Only the lowest byte is compared with the id, which is enough while the fake hands out ids
  // below 256.
  EXPECT_EQ(BytesOf(*reply), (Bytes{static_cast<uint8_t>(id), 0, 0, 0}));
  auto emptyStub = server->GetStub(id);
  ASSERT_TRUE(emptyStub);
  for (const DispatchCase& c : DispatchCases()) {
    // Every operation gets a null answer and not an empty stream, since no call was made.
    EXPECT_EQ(emptyStub->Receive(Request(0, c.methodId, c.body), server), nullptr) << c.call;
  }
  // It still counts down and leaves the tables.
  ASSERT_TRUE(emptyStub->Receive(Request(0, 3, {1, 0, 0, 0}), server));
  // The test still holds the stub itself, so a null result here means that the table let go of it
  // when the count went from 1 to 0.
  EXPECT_EQ(server->GetStub(id), nullptr);
  EXPECT_TRUE(traces.Fatals().empty());
}

TEST_F(StubTest, ARootStubWithoutImplementationAnswersNothing) {
  auto stub = RootStub(nullptr);
  // Neither the root request nor openBuilder can be answered without a service. As with the empty
  // builder, this is treated as a normal state and not reported.
  EXPECT_EQ(stub->Receive(Request(0, 0, {}), server), nullptr);
  EXPECT_EQ(stub->Receive(Request(0, 2, {}), server), nullptr);
  EXPECT_TRUE(traces.Fatals().empty());
}

TEST_F(StubTest, StubsAreValidAndKeepTheirAddressAndId) {
  auto stub = BuilderStub(builder);
  EXPECT_TRUE(stub->IsValid());
  // The id given by the fixture's helper, and the same one the crafted requests carry as their
  // object id.
  EXPECT_EQ(stub->GetObjectId(), 5);
  EXPECT_EQ(stub->GetImplementationAddress(), static_cast<cc::IBuilder*>(builder.get()));
}

}  // namespace
}  // namespace chconfigi_test
