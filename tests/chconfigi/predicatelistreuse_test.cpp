// SPDX-License-Identifier: MIT
// Decoding a predicate list into the objects of an earlier one: the result, the consumed bytes,
// the errors and the decode allowance are those of PredicateListMarshaller::Decode whatever the
// list held before; views an implementation kept of the old list keep their values; the budget of
// the kept lists.
#include "predicatelistreuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "fakeconnection.h"
#include "ipc2/error.h"
#include "values/valueaccess.h"

namespace chconfigi_test {
namespace {

using cc::NumericPredicate;
using cc::Predicate;
using cc::Range;
using cc::SymbolicPredicate;
using cc::SymbolList;
using cc::detail::DecodePredicateListInto;
using cc::detail::SparePredicateList;
using cc::detail::ValueAccess;
using PredicateList = std::vector<Predicate>;

// Past the 15 bytes a string keeps inside itself: these live on the heap.
const std::string kLongA(40, 'a');
const std::string kLongB = "a symbol well past fifteen bytes, " + std::string(60, 'b');

// Follows every encoded list, so that a decoder reading too few or too many bytes shows.
const Bytes kTrailer = {0xEE, 0xDD, 0xCC, 0xBB};

Bytes Encoded(const PredicateList& list) {
  auto stream = std::make_shared<ipc2::ByteStream>(cc::PredicateListMarshaller::SizeOf(list));
  cc::PredicateListMarshaller::Encode(stream, list, nullptr, nullptr);
  return Join({BytesOf(*stream), kTrailer});
}

// The list with every predicate's kind, name and values (Predicate's own == looks at names only).
std::string Full(const PredicateList& list) {
  std::string text = Describe(list) + " kinds:";
  for (const Predicate& p : list) {
    text += p.instanceOf<NumericPredicate>() ? " N" : p.instanceOf<SymbolicPredicate>() ? " S" : " P";
  }
  return text;
}

PredicateList Mixed() {
  return {Predicate("plain"), NumericPredicate("numeric", {Range(1, 2), Range(INT_MIN, INT_MAX)}),
          SymbolicPredicate("symbolic", {"x", kLongA})};
}

struct IntoCase {
  std::string name;
  PredicateList before;  // what the target held
  Bytes bytes;           // what is decoded into it
};

std::vector<IntoCase> IntoCases() {
  const Bytes mixed = Encoded(Mixed());
  return {
      {"into an empty list", {}, mixed},
      {"same shape, other values",
       {Predicate("p2"), NumericPredicate("n2", {Range(7, 8), Range(9, 10)}), SymbolicPredicate("s2", {"y", kLongB})},
       mixed},
      {"a longer list before: the extras go",
       {Predicate("p"), NumericPredicate("n", {Range(0, 0)}), SymbolicPredicate("s", {"z"}), Predicate("extra"),
        NumericPredicate("extra", {Range(5, 5)}), SymbolicPredicate("extra", {kLongA})},
       mixed},
      {"a shorter list before", {Predicate("only")}, mixed},
      {"an empty list into a full one", Mixed(), Encoded({})},
      {"a negative count is an empty list, also into a full one", Mixed(), Join({{0xFF, 0xFF, 0xFF, 0xFF}, kTrailer})},
      {"other kinds at each position (symbolic, plain, numeric)",
       {SymbolicPredicate("s", {"q", kLongB}), Predicate("p"), NumericPredicate("n", {Range(3, 4)})},
       mixed},
      {"other kinds at each position (numeric, symbolic, plain)",
       {NumericPredicate("n", {Range(3, 4), Range(5, 6), Range(7, 8)}), SymbolicPredicate("s", {"q"}), Predicate("p")},
       mixed},
      {"numeric with more ranges before",
       {NumericPredicate("n", {Range(1, 1), Range(2, 2), Range(3, 3), Range(4, 4), Range(5, 5)})},
       Encoded({NumericPredicate("n", {Range(-1, -2), Range(-3, -4)})})},
      {"numeric with fewer ranges before",
       {NumericPredicate("n", {}), NumericPredicate("m", {Range(1, 1)})},
       Encoded({NumericPredicate("n", {Range(-1, -2), Range(-3, -4), Range(-5, -6)}),
                NumericPredicate("m", {Range(8, 9), Range(10, 11)})})},
      {"numeric with ranges into none",
       {NumericPredicate("n", {Range(1, 1), Range(2, 2)})},
       Encoded({NumericPredicate("n", {})})},
      {"symbolic with more symbols before",
       {SymbolicPredicate("s", {"a", "b", "c", kLongA, kLongB})},
       Encoded({SymbolicPredicate("s", {"d", "e"})})},
      {"symbolic with fewer symbols before",
       {SymbolicPredicate("s", {}), SymbolicPredicate("t", {"a"})},
       Encoded({SymbolicPredicate("s", {"d", kLongA, "", "f"}), SymbolicPredicate("t", {"a", "b", kLongB})})},
      {"heap symbols and names before, short ones now",
       {SymbolicPredicate(kLongB, {kLongA, kLongB}), Predicate(kLongA)},
       Encoded({SymbolicPredicate("s", {"a", ""}), Predicate("p")})},
      {"short symbols and names before, heap ones now",
       {SymbolicPredicate("s", {"a", "b"}), Predicate("p")},
       Encoded({SymbolicPredicate(kLongA, {kLongB, kLongA}), Predicate(kLongB)})},
      {"empty names and lists over filled ones", Mixed(),
       Encoded({Predicate(""), NumericPredicate("", {}), SymbolicPredicate("", {})})},
      // Tags 7 and -1 name no kind: a predicate of no kind with an empty name, and nothing more read
      // for it, so the next tag follows at once.
      {"unknown kind tags over named predicates of every kind",
       {NumericPredicate("n", {Range(1, 2)}), Predicate("p"), SymbolicPredicate("s", {"x"})},
       Join({{3, 0, 0, 0}, {7, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 'q'}, {0xFF, 0xFF, 0xFF, 0xFF}, kTrailer})},
  };
}

// Decodes `bytes` into `target` and returns the read position.
int32_t DecodeInto(const Bytes& bytes, PredicateList& target) {
  auto stream = StreamOf(bytes);
  DecodePredicateListInto(stream, target, nullptr);
  return stream->ReadPosition();
}

TEST(DecodePredicateListInto, GivesWhatDecodeGivesWhateverTheListHeldBefore) {
  for (const IntoCase& c : IntoCases()) {
    SCOPED_TRACE(c.name);
    auto reference = StreamOf(c.bytes);
    const PredicateList expected = cc::PredicateListMarshaller::Decode(reference, nullptr, nullptr);

    PredicateList target = c.before;
    const int32_t position = DecodeInto(c.bytes, target);
    EXPECT_EQ(Full(target), Full(expected));
    EXPECT_EQ(target, expected);
    EXPECT_EQ(position, reference->ReadPosition()) << "the same bytes are read";
    EXPECT_EQ(position, static_cast<int32_t>(c.bytes.size() - kTrailer.size()));

    // And once more into the result, as a builder's next call with the same list does.
    EXPECT_EQ(DecodeInto(c.bytes, target), position);
    EXPECT_EQ(Full(target), Full(expected));
  }
}

// The table above must reach the overwriting, not only the replacing: a list of the same shape
// keeps every object it held, down to the ranges.
std::vector<const void*> ObjectsOf(const PredicateList& list) {
  std::vector<const void*> objects;
  for (const Predicate& p : list) {
    objects.push_back(&ValueAccess::of(p));
    if (p.instanceOf<NumericPredicate>()) {
      for (const Range& r : p.share<NumericPredicate>().includedValues()) objects.push_back(&ValueAccess::of(r));
    }
  }
  return objects;
}

TEST(DecodePredicateListInto, OverwritesTheObjectsOfAListOfTheSameShape) {
  PredicateList target = {Predicate("p2"), NumericPredicate("n2", {Range(7, 8), Range(9, 10)}),
                          SymbolicPredicate("s2", {"y", kLongB})};
  const std::vector<const void*> before = ObjectsOf(target);
  DecodeInto(Encoded(Mixed()), target);
  EXPECT_EQ(Full(target), Full(Mixed()));
  EXPECT_EQ(ObjectsOf(target), before);
}

// An implementation may keep share() views (and copies) of the predicates it was given; the next
// list decoded into the same objects must not change what they show.
TEST(DecodePredicateListInto, LeavesSharedViewsAndCopiesOfTheOldListAsTheyWere) {
  PredicateList target = {NumericPredicate("n", {Range(1, 2), Range(3, 4)}), SymbolicPredicate("s", {kLongA, "b"}),
                          Predicate("p"), NumericPredicate("unshared", {Range(5, 6)})};
  const NumericPredicate numericView = target[0].share<NumericPredicate>();
  const SymbolicPredicate symbolicView = target[1].share<SymbolicPredicate>();
  const NumericPredicate numericCopy = target[0].cast<NumericPredicate>();
  const SymbolicPredicate symbolicCopy = target[1].cast<SymbolicPredicate>();
  const Predicate plainCopy = target[2];
  const std::vector<Range>& viewedRanges = numericView.includedValues();
  const SymbolList& viewedSymbols = symbolicView.includedValues();
  const std::string numericText = Describe(numericView);
  const std::string symbolicText = Describe(symbolicView);

  const PredicateList next = {NumericPredicate("n'", {Range(-1, -2), Range(-3, -4)}),
                              SymbolicPredicate("s'", {kLongB, "c"}), Predicate("p'"),
                              NumericPredicate("unshared'", {Range(7, 8)})};
  DecodeInto(Encoded(next), target);
  EXPECT_EQ(Full(target), Full(next));

  EXPECT_EQ(Describe(numericView), numericText);
  EXPECT_EQ(Describe(symbolicView), symbolicText);
  EXPECT_EQ(Describe(numericCopy), numericText);
  EXPECT_EQ(Describe(symbolicCopy), symbolicText);
  EXPECT_EQ(plainCopy.name(), "p");
  EXPECT_EQ(viewedRanges, (std::vector<Range>{Range(1, 2), Range(3, 4)}));
  EXPECT_EQ(viewedSymbols, (SymbolList{kLongA, "b"}));
  // The list holds objects of its own now, not those of the views.
  EXPECT_NE(&ValueAccess::of(target[0]), &ValueAccess::of(numericView));
  EXPECT_NE(&ValueAccess::of(target[1]), &ValueAccess::of(symbolicView));

  // A view taken of the new list is no longer tied to the old one either.
  const NumericPredicate secondView = target[0].share<NumericPredicate>();
  DecodeInto(Encoded(Mixed()), target);
  EXPECT_EQ(Describe(secondView), Describe(next[0]));
  EXPECT_EQ(Describe(numericView), numericText);
  EXPECT_EQ(Full(target), Full(Mixed()));
}

// The heap bytes a decoded list holds, near enough: buffers by their capacity, objects by a fixed size.
int64_t HeapBytes(const std::string& text) {
  return text.capacity() > 15 ? static_cast<int64_t>(text.capacity()) + 1 : 0;  // 15: kept inside the string
}

template <typename List>
int64_t BufferBytes(const List& list) {
  return static_cast<int64_t>(list.capacity() * sizeof(typename List::value_type));
}

int64_t Footprint(const PredicateList& list) {
  constexpr int64_t kObject = 64;
  int64_t bytes = BufferBytes(list);
  for (const Predicate& p : list) {
    const cc::PredicateImpl& held = ValueAccess::of(p);
    bytes += kObject + HeapBytes(held.name);
    if (held.kind() == cc::PredicateKind::kNumeric) {
      const auto& ranges = static_cast<const cc::NumericPredicateImpl&>(held).includedValues;
      bytes += BufferBytes(ranges) + static_cast<int64_t>(ranges.size()) * kObject;
    } else if (held.kind() == cc::PredicateKind::kSymbolic) {
      const auto& symbols = static_cast<const cc::SymbolicPredicateImpl&>(held).includedValues;
      bytes += BufferBytes(symbols);
      for (const std::string& symbol : symbols) bytes += HeapBytes(symbol);
    }
  }
  return bytes;
}

// A builder's kept list is charged to the budget of kept lists by its last request alone. So what it
// holds after a decode must follow that request, whatever earlier ones made its buffers grow to: a
// peer would otherwise have one builder hold the largest name, symbol and list of every position it
// ever sent there, far past the budget.
TEST(DecodePredicateListInto, HoldsAboutWhatANewListOfTheSameBytesHolds) {
  const std::string big(64 * 1024, 'x');
  // A predicate list in which position `k` has a big name and the others a short one.
  const auto bigNameAt = [&](size_t k) {
    PredicateList list;
    for (size_t i = 0; i < 64; ++i) list.push_back(Predicate(i == k ? big : "p"));
    return list;
  };
  std::vector<PredicateList> walk;
  for (size_t k = 0; k < 64; ++k) walk.push_back(bigNameAt(k));
  const struct {
    std::string name;
    std::vector<PredicateList> earlier;
    PredicateList last;
  } cases[] = {
      {"a big name, then a short one", {{Predicate(big)}}, {Predicate("p")}},
      {"a big symbol, then a short one", {{SymbolicPredicate("s", {big})}}, {SymbolicPredicate("s", {"x"})}},
      {"many symbols, then one", {{SymbolicPredicate("s", SymbolList(50000, "x"))}}, {SymbolicPredicate("s", {"x"})}},
      {"many ranges, then one",
       {{NumericPredicate("n", std::vector<Range>(50000, Range(1, 2)))}},
       {NumericPredicate("n", {Range(3, 4)})}},
      {"many predicates, then one", {PredicateList(50000, Predicate("p"))}, {Predicate("p")}},
      {"many predicates, then none", {PredicateList(50000, Predicate("p"))}, {}},
      {"a big name at every position in turn", walk, bigNameAt(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PredicateList target;
    for (const PredicateList& list : c.earlier) DecodeInto(Encoded(list), target);
    const Bytes last = Encoded(c.last);
    DecodeInto(last, target);
    const PredicateList fresh = cc::PredicateListMarshaller::Decode(StreamOf(last), nullptr, nullptr);
    ASSERT_EQ(Full(target), Full(fresh));
    EXPECT_LE(Footprint(target), 2 * Footprint(fresh) + 1024) << "a new list holds " << Footprint(fresh);
  }
}

// An implementation may hand the views it keeps to another thread, which reads them and lets them
// go while the builder's next list is decoded: an object may be overwritten once that thread has
// let go of it, and not before its reads are done (ThreadSanitizer checks the order).
TEST(DecodePredicateListInto, OverwritesAnObjectOnlyAfterAnotherThreadsViewIsGone) {
  constexpr int kLists = 2000;
  std::vector<Bytes> lists;
  for (int i = 0; i < kLists; ++i) {
    const std::string tag = std::to_string(i);
    lists.push_back(Encoded({NumericPredicate("n" + tag, {Range(i, i)}), SymbolicPredicate("s" + tag, {tag})}));
  }
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<std::pair<NumericPredicate, SymbolicPredicate>> handed;
  bool finished = false;
  std::thread reader([&] {
    for (;;) {
      std::vector<std::pair<NumericPredicate, SymbolicPredicate>> views;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return finished || !handed.empty(); });
        if (handed.empty()) return;
        views.swap(handed);
      }
      // Read outside the lock, then let go: nothing orders these reads before the next decode but
      // the views' own counts.
      for (const auto& [numeric, symbolic] : views) {
        const int i = numeric.includedValues().at(0).getLowerBound();
        EXPECT_EQ(numeric.name(), "n" + std::to_string(i));
        EXPECT_EQ(symbolic.name(), "s" + std::to_string(i));
        EXPECT_EQ(symbolic.includedValues(), (SymbolList{std::to_string(i)}));
      }
      views.clear();
    }
  });
  PredicateList target;
  for (const Bytes& bytes : lists) {
    DecodeInto(bytes, target);
    std::lock_guard<std::mutex> lock(mutex);
    handed.emplace_back(target[0].share<NumericPredicate>(), target[1].share<SymbolicPredicate>());
    ready.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    ready.notify_one();
  }
  reader.join();
}

// What a decode gives: the exception's type, or the list with the read position.
std::string Outcome(const std::function<std::string()>& decode) {
  try {
    return decode();
  } catch (const std::exception& e) {
    return std::string("throws ") + typeid(e).name();
  }
}

std::string ByDecode(const Bytes& bytes, int64_t allowance) {
  return Outcome([&] {
    auto stream = StreamOf(bytes);
    stream->SetDecodeAllowance(allowance);
    const PredicateList list = cc::PredicateListMarshaller::Decode(stream, nullptr, nullptr);
    return Full(list) + " at " + std::to_string(stream->ReadPosition());
  });
}

std::string ByDecodeInto(const Bytes& bytes, int64_t allowance, PredicateList target) {
  return Outcome([&] {
    auto stream = StreamOf(bytes);
    stream->SetDecodeAllowance(allowance);
    DecodePredicateListInto(stream, target, nullptr);
    return Full(target) + " at " + std::to_string(stream->ReadPosition());
  });
}

// Targets of every sort: empty, of the same shape as most inputs below, longer with other kinds.
std::vector<PredicateList> Targets() {
  return {{},
          Mixed(),
          {SymbolicPredicate(kLongB, {kLongA, kLongA, "x"}), NumericPredicate("n", {Range(1, 1)}), Predicate(kLongA),
           NumericPredicate("m", {Range(2, 2), Range(3, 3)}), SymbolicPredicate("s", {})}};
}

// A long mixed list whose charges include heap strings, reserved lists and each predicate's object.
PredicateList Charged() {
  PredicateList list = Mixed();
  list.push_back(SymbolicPredicate(kLongB, {kLongA, "", kLongB}));
  list.push_back(NumericPredicate(kLongA, {Range(1, 1), Range(2, 2), Range(3, 3)}));
  list.push_back(Predicate(kLongB));
  return list;
}

TEST(DecodePredicateListInto, FailsWhereDecodeFailsWithTheSameException) {
  const Bytes whole = Encoded(Charged());
  struct ErrorCase {
    std::string name;
    Bytes bytes;
  };
  std::vector<ErrorCase> cases = {
      {"a predicate count the bytes cannot hold", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
      {"one predicate more than the bytes hold", {2, 0, 0, 0, 0, 0, 0, 0}},
      {"a range count the bytes cannot hold", {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
      {"one range more than the bytes hold",
       {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
      {"a symbol count the bytes cannot hold",
       {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x40, 0, 0, 0, 0}},
      {"a negative name length", {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"a name longer than the bytes", {1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'a', 'b'}},
      {"a symbol longer than the bytes", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'x'}},
      {"a negative symbol length", {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  // Every cut of a long list, the trailer aside.
  for (size_t length = 0; length + kTrailer.size() < whole.size(); ++length) {
    cases.push_back({"cut after " + std::to_string(length) + " bytes", Bytes(whole.begin(), whole.begin() + length)});
  }
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = ByDecode(c.bytes, -1);
    EXPECT_EQ(expected.rfind("throws ", 0), 0u) << expected;
    for (const PredicateList& target : Targets()) {
      EXPECT_EQ(ByDecodeInto(c.bytes, -1, target), expected);
    }
  }
}

// A server bounds what one request decodes into by the stream's allowance; the list a builder
// decodes into must be charged what a new one is, or a peer could send past the bound.
TEST(DecodePredicateListInto, ChargesTheDecodeAllowanceExactlyAsDecodeDoes) {
  for (const PredicateList& list : {Charged(), Mixed(), PredicateList{Predicate(kLongA)}, PredicateList{}}) {
    const Bytes bytes = Encoded(list);
    SCOPED_TRACE(Describe(list));
    // The least allowance Decode passes with: all it charges.
    int64_t least = 0;
    while (ByDecode(bytes, least).rfind("throws ", 0) == 0) ++least;
    const std::string passes = ByDecode(bytes, least);
    ASSERT_EQ(passes, Full(list) + " at " + std::to_string(bytes.size() - kTrailer.size()));
    const std::string refused = least > 0 ? ByDecode(bytes, least - 1) : passes;
    for (const PredicateList& target : Targets()) {
      EXPECT_EQ(ByDecodeInto(bytes, least, target), passes);
      if (least > 0) {
        EXPECT_EQ(ByDecodeInto(bytes, least - 1, target), refused);
      }
    }
  }
}

// --- SparePredicateList ---

TEST(SparePredicateList, KeepsAListUntilItIsTakenAndChargesItsRequestMeanwhile) {
  const int64_t base = SparePredicateList::KeptBytes();
  SparePredicateList spare;
  EXPECT_TRUE(spare.Take().empty()) << "nothing kept yet";

  PredicateList list = Mixed();
  const void* first = &ValueAccess::of(list[0]);
  ASSERT_TRUE(spare.Keep(list, 100));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(SparePredicateList::KeptBytes(), base + 100);

  PredicateList taken = spare.Take();
  EXPECT_EQ(Full(taken), Full(Mixed()));
  EXPECT_EQ(&ValueAccess::of(taken[0]), first) << "the very objects come back";
  EXPECT_EQ(SparePredicateList::KeptBytes(), base);
  EXPECT_TRUE(spare.Take().empty()) << "taken once";

  // Keeping again without a Take in between stands for the new request only.
  PredicateList other = {Predicate("other")};
  ASSERT_TRUE(spare.Keep(taken, 100));
  ASSERT_TRUE(spare.Keep(other, 30));
  EXPECT_EQ(SparePredicateList::KeptBytes(), base + 30);
  EXPECT_EQ(Full(spare.Take()), Full({Predicate("other")}));
  EXPECT_EQ(SparePredicateList::KeptBytes(), base);
}

TEST(SparePredicateList, GivesTheChargeBackWhenItIsDestroyed) {
  const int64_t base = SparePredicateList::KeptBytes();
  {
    SparePredicateList spare;
    PredicateList list = Mixed();
    ASSERT_TRUE(spare.Keep(list, 4096));
    EXPECT_EQ(SparePredicateList::KeptBytes(), base + 4096);
  }
  EXPECT_EQ(SparePredicateList::KeptBytes(), base);
}

TEST(SparePredicateList, RefusesWhatIsEmptyOrPastTheBudgetAndLeavesTheListAsItWas) {
  const int64_t base = SparePredicateList::KeptBytes();
  const int64_t budget = SparePredicateList::kBudgetBytes;
  SparePredicateList spare;
  struct Refused {
    std::string name;
    PredicateList list;
    int64_t requestBytes;
  };
  const std::vector<Refused> refused = {
      {"an empty list", {}, 100},
      {"no request bytes", Mixed(), 0},
      {"negative request bytes", Mixed(), -5},
      {"a request over the whole budget", Mixed(), budget + 1},
      {"a request of the budget and more", Mixed(), budget - base + 1},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    PredicateList list = c.list;
    EXPECT_FALSE(spare.Keep(list, c.requestBytes));
    EXPECT_EQ(Full(list), Full(c.list));
    EXPECT_EQ(SparePredicateList::KeptBytes(), base);
  }
  EXPECT_TRUE(spare.Take().empty());

  // Other spares hold the whole budget: nothing more is kept until one of them lets go.
  SparePredicateList holder;
  PredicateList held = {Predicate("held")};
  ASSERT_TRUE(holder.Keep(held, budget - base));
  EXPECT_EQ(SparePredicateList::KeptBytes(), budget);
  PredicateList list = Mixed();
  EXPECT_FALSE(spare.Keep(list, 1));
  EXPECT_EQ(Full(list), Full(Mixed()));
  EXPECT_EQ(SparePredicateList::KeptBytes(), budget);
  EXPECT_EQ(holder.Take().size(), 1u);
  EXPECT_TRUE(spare.Keep(list, 1));
  EXPECT_EQ(SparePredicateList::KeptBytes(), base + 1);
  spare.Take();
  EXPECT_EQ(SparePredicateList::KeptBytes(), base);
}

// Builders of many connections keep and take their lists at once: the budget holds throughout and
// every charge comes back.
TEST(SparePredicateList, HoldsTheBudgetUnderConcurrentKeepsAndTakes) {
  const int64_t base = SparePredicateList::KeptBytes();
  const int64_t share = (SparePredicateList::kBudgetBytes - base) / 5;  // five of eight threads fit at once
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int64_t> highest{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      SparePredicateList spare;
      for (int i = 0; i < kRounds; ++i) {
        PredicateList list = {Predicate("p")};
        if (!spare.Keep(list, share)) {
          EXPECT_EQ(list.size(), 1u) << "a refused list stays with its caller";
        }
        int64_t now = SparePredicateList::KeptBytes();
        int64_t seen = highest.load();
        while (now > seen && !highest.compare_exchange_weak(seen, now)) {
        }
        if (i % 2 == 0) spare.Take();  // the others stay kept while the next Keep replaces them
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(highest.load(), SparePredicateList::kBudgetBytes);
  EXPECT_EQ(SparePredicateList::KeptBytes(), base);
}

}  // namespace
}  // namespace chconfigi_test
