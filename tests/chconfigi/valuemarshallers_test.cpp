// SPDX-License-Identifier: MIT
// The value encodings byte for byte, in both directions, and decoders fed short and hostile bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "fakeconnection.h"
#include "ipc2/error.h"
#include "valuelayouts.h"

namespace chconfigi_test {
namespace {

using cc::ContradictionType;
using cc::NumericPredicate;
using cc::Predicate;
using cc::Range;
using cc::SymbolicPredicate;
using cc::SymbolList;

// One value with its expected encoding. The three functions hide the value's type so one table can
// hold every marshaller.
struct ValueCase {
  // Becomes part of the GoogleTest test name after punctuation is replaced by underscores, so two
  // names that differ only in punctuation would collide.
  std::string name;
  // The full encoding. Its length is also the value SizeOf must return, so a wrong byte count here
  // fails both checks.
  Bytes expected;
  std::function<void(std::shared_ptr<ipc2::ByteStream>)> encode;
  std::function<int()> sizeOf;
  // Decodes from the stream and returns a text that must equal `describeOriginal`.
  std::function<std::string(std::shared_ptr<ipc2::ByteStream>)> decodeAndDescribe;
  // Text rather than the value itself, because the table holds values of different types and a
  // string is the one form they can be compared in.
  std::string describeOriginal;
};

std::string DescribeValue(const Range& value) { return cc::ToString(value); }
std::string DescribeValue(const std::vector<Range>& value) { return cc::ToString(value); }
std::string DescribeValue(const SymbolList& value) {
  // The element count is part of the text, so a decoded list with a symbol too many or too few
  // cannot compare equal to the original.
  return cc::ToString(value) + " n=" + std::to_string(value.size());
}
std::string DescribeValue(const Predicate& value) { return Describe(value); }
// Wrapping in a Predicate sends the numeric kind through the same Describe as the elements of a
// predicate list.
std::string DescribeValue(const NumericPredicate& value) { return Describe(Predicate(value)); }
std::string DescribeValue(const SymbolicPredicate& value) { return Describe(Predicate(value)); }
std::string DescribeValue(const std::vector<Predicate>& value) { return Describe(value); }
// Printed as a number, so values outside the named enumerators, such as 7 and -2 in the table,
// still have a distinct text.
std::string DescribeValue(ContradictionType value) { return std::to_string(static_cast<int32_t>(value)); }

// Marshaller is named by the caller and Value is deduced from the argument, so the argument's
// static type selects the DescribeValue overload for the original. Fits marshallers whose Encode
// takes two arguments after the value and whose Decode takes two after the stream.
template <typename Marshaller, typename Value>
ValueCase Case(std::string name, Value value, Bytes expected) {
  ValueCase c;
  c.name = std::move(name);
  c.expected = std::move(expected);
  c.describeOriginal = DescribeValue(value);
  // The value is captured by copy because the ValueCase is used long after this call has returned.
  c.encode = [value](std::shared_ptr<ipc2::ByteStream> stream) { Marshaller::Encode(stream, value, nullptr, nullptr); };
  c.sizeOf = [value] { return Marshaller::SizeOf(value); };
  // Captures nothing: the decoded value has to come from the stream alone, and the type Decode
  // returns picks the DescribeValue overload.
  c.decodeAndDescribe = [](std::shared_ptr<ipc2::ByteStream> stream) {
    return DescribeValue(Marshaller::Decode(stream, nullptr, nullptr));
  };
  return c;
}

// A separate builder is needed because this marshaller's Encode and Decode take one trailing
// argument fewer than the calls made in Case.
ValueCase TypeCase(std::string name, ContradictionType value, Bytes expected) {
  ValueCase c;
  c.name = std::move(name);
  c.expected = std::move(expected);
  c.describeOriginal = DescribeValue(value);
  c.encode = [value](std::shared_ptr<ipc2::ByteStream> stream) {
    cc::ContradictionTypeMarshaller::Encode(stream, value, nullptr);
  };
  c.sizeOf = [value] { return cc::ContradictionTypeMarshaller::SizeOf(value); };
  c.decodeAndDescribe = [](std::shared_ptr<ipc2::ByteStream> stream) {
    return DescribeValue(cc::ContradictionTypeMarshaller::Decode(stream, nullptr));
  };
  return c;
}

// The expected bytes are written by hand, not produced by the marshallers, so a mistake made alike
// in Encode and Decode still shows. Integers are four bytes, least significant first; a string is
// its length and then its bytes; a list is its count and then its elements; the dispatcher puts a
// kind tag before the predicate.
std::vector<ValueCase> ValueCases() {
  // Four bytes: C3, A9, 't', E9. The hex escape stops at 't' because that is not a hex digit. The
  // lone E9 at the end is not valid UTF-8, so a conversion between character sets on the way would
  // change the bytes.
  const std::string accented = "\xC3\xA9t\xE9";  // bytes above 127 travel unchanged
  // A worked entry: "numeric predicate" is name length 1, 'w', range count 1, then the bounds 1
  // and 5, which makes 4 + 1 + 4 + 8 = 17 bytes. Through the dispatcher the same layout follows a
  // four-byte tag of 2.
  return {
      TypeCase("type not available", cc::CONTRADICTIONTYPE_NOT_AVAILABLE, {0, 0, 0, 0}),
      TypeCase("type not supported", cc::CONTRADICTIONTYPE_NOT_SUPPORTED, {1, 0, 0, 0}),
      TypeCase("type violation", cc::CONTRADICTIONTYPE_VIOLATION, {2, 0, 0, 0}),
      TypeCase("type out of range", static_cast<ContradictionType>(7), {7, 0, 0, 0}),
      TypeCase("type negative", static_cast<ContradictionType>(-2), {0xFE, 0xFF, 0xFF, 0xFF}),
      Case<cc::RangeMarshaller>("range -1..5", Range(-1, 5), {0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0}),
      Case<cc::RangeMarshaller>("range at the 32-bit limits", Range(INT_MIN, INT_MAX),
                                {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F}),
      Case<cc::RangeMarshaller>("range kept reversed", Range(7, 3), {7, 0, 0, 0, 3, 0, 0, 0}),
      Case<cc::RangeListMarshaller>("empty range list", std::vector<Range>{}, {0, 0, 0, 0}),
      Case<cc::RangeListMarshaller>("two ranges", std::vector<Range>{Range(1, 2), Range(-3, 0x01020304)},
                                    {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1}),
      Case<cc::SymbolListMarshaller>("empty symbol list", SymbolList{}, {0, 0, 0, 0}),
      Case<cc::SymbolListMarshaller>("symbols in order, an empty one kept", SymbolList{"ab", "", "ab"},
                                     {3, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}),
      Case<cc::SymbolListMarshaller>("symbol with bytes above 127", SymbolList{accented},
                                     {1, 0, 0, 0, 4, 0, 0, 0, 0xC3, 0xA9, 't', 0xE9}),
      Case<cc::PredicateMarshaller>("predicate name", Predicate("p"), {1, 0, 0, 0, 'p'}),
      Case<cc::PredicateMarshaller>("predicate without name", Predicate(), {0, 0, 0, 0}),
      Case<cc::NumericPredicateMarshaller>("numeric predicate", NumericPredicate("w", {Range(1, 5)}),
                                           {1, 0, 0, 0, 'w', 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}),
      Case<cc::NumericPredicateMarshaller>("numeric predicate without ranges", NumericPredicate("w", {}),
                                           {1, 0, 0, 0, 'w', 0, 0, 0, 0}),
      Case<cc::SymbolicPredicateMarshaller>("symbolic predicate", SymbolicPredicate("c", SymbolList{"r", "gb"}),
                                            {1, 0, 0, 0, 'c', 2, 0, 0, 0, 1, 0, 0, 0, 'r', 2, 0, 0, 0, 'g', 'b'}),
      Case<cc::PredicateDispatcher>("plain predicate, tag 0", Predicate("p"), {0, 0, 0, 0, 1, 0, 0, 0, 'p'}),
      Case<cc::PredicateDispatcher>("numeric kind held by a Predicate, tag 2",
                                    Predicate(NumericPredicate("n", {Range(-1, 1)})),
                                    {2, 0, 0, 0, 1, 0, 0, 0, 'n', 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}),
      Case<cc::PredicateDispatcher>("symbolic kind held by a Predicate, tag 1",
                                    Predicate(SymbolicPredicate("s", SymbolList{"x"})),
                                    {1, 0, 0, 0, 1, 0, 0, 0, 's', 1, 0, 0, 0, 1, 0, 0, 0, 'x'}),
      Case<cc::PredicateListMarshaller>("empty predicate list", std::vector<Predicate>{}, {0, 0, 0, 0}),
      Case<cc::PredicateListMarshaller>(
          "mixed predicate list",
          std::vector<Predicate>{Predicate("a"), NumericPredicate("b", {}), SymbolicPredicate("c", SymbolList{})},
          {3, 0, 0, 0,                                 // count
           0, 0, 0, 0, 1, 0, 0, 0, 'a',                // plain
           2, 0, 0, 0, 1, 0, 0, 0, 'b', 0, 0, 0, 0,    // numeric, no ranges
           1, 0, 0, 0, 1, 0, 0, 0, 'c', 0, 0, 0, 0}),  // symbolic, no symbols
  };
}

// Needs no state of its own: the three tests below take everything from the ValueCase parameter
// and build a fresh stream for themselves.
class ValueEncoding : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueEncoding, EncodesExactlyTheExpectedBytesAndSizeOfCountsThem) {
  const ValueCase& c = GetParam();
  // A mismatch here does not end the test, and the stream below is sized from the expected bytes,
  // so the encoding is still checked when SizeOf is wrong.
  EXPECT_EQ(c.sizeOf(), static_cast<int>(c.expected.size()));
  // Room for one byte more than needed, so a short SizeOf and a long Encode both show.
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<int32_t>(c.expected.size()) + 1);
  c.encode(stream);
  // Compares length as well as content, so an extra byte written into the spare room fails here.
  EXPECT_EQ(BytesOf(*stream), c.expected);
}

TEST_P(ValueEncoding, DecodesTheBytesBackAndStopsAtTheirEnd) {
  const ValueCase& c = GetParam();
  // Copied because the parameter is const and shared with the other tests of this case.
  Bytes bytes = c.expected;
  bytes.push_back(0x5A);  // the next value's first byte must stay unread
  auto stream = StreamOf(bytes);
  EXPECT_EQ(c.decodeAndDescribe(stream), c.describeOriginal);
  // One byte left is exactly the sentinel. A decoder that reads too far leaves 0, and one that
  // stops a byte early leaves 2.
  EXPECT_EQ(stream->Remaining(), 1);
}

TEST_P(ValueEncoding, EveryTruncationThrowsInsteadOfYieldingAPartialValue) {
  const ValueCase& c = GetParam();
  // Runs from no bytes at all to one byte short; the full length is left out because it must
  // decode. For a range of 8 bytes that is eight cuts, 0 to 7.
  for (size_t length = 0; length < c.expected.size(); ++length) {
    // The cut stream holds only the kept bytes, so a read past the cut meets the real end of the
    // stream and not leftover data.
    auto stream = StreamOf(Bytes(c.expected.begin(), c.expected.begin() + static_cast<long>(length)));
    EXPECT_THROW(c.decodeAndDescribe(stream), ipc2::StreamError) << "cut after " << length << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(AllMarshallers, ValueEncoding, ::testing::ValuesIn(ValueCases()),
                         [](const ::testing::TestParamInfo<ValueCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "range -1..5" becomes "range__1__5".
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(PredicateDispatcherDecode, KeepsTheKindSoCastAndShareWork) {
  // Tag 2 for numeric, the name "n", a range count of 2, then the ranges 1..2 and 3..4.
  auto stream = StreamOf({2, 0, 0, 0, 1, 0, 0, 0, 'n', 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0});
  Predicate decoded = cc::PredicateDispatcher::Decode(stream, nullptr, nullptr);
  // Fatal on failure, because the cast and share below are only meaningful once the decoded object
  // is known to be numeric.
  ASSERT_TRUE(decoded.instanceOf<NumericPredicate>());
  EXPECT_FALSE(decoded.instanceOf<SymbolicPredicate>());
  NumericPredicate numeric = decoded.cast<NumericPredicate>();
  EXPECT_EQ(numeric.getName(), "n");
  EXPECT_EQ(numeric.getIncludedValues(), (std::vector<Range>{Range(1, 2), Range(3, 4)}));
  EXPECT_EQ(decoded.share<NumericPredicate>().getIncludedValues().size(), 2u);
}

// Hostile or odd bytes that are not errors: the documented result, and exactly the bytes consumed.
struct OddInput {
  // Used only as the failure message, so unlike the names in ValueCase it may hold any characters.
  std::string name;
  Bytes bytes;
  std::function<std::string(std::shared_ptr<ipc2::ByteStream>)> decode;
  // Built with DescribeValue from a value made in the test, so it stays in step with the text that
  // decode returns.
  std::string expected;
  // The bytes left unread after decoding. Whatever follows belongs to the next value, so consuming
  // too much would put the rest of a message out of step.
  int32_t remaining;
};

std::vector<OddInput> OddInputs() {
  auto rangeList = [](std::shared_ptr<ipc2::ByteStream> s) {
    return DescribeValue(cc::RangeListMarshaller::Decode(s, nullptr, nullptr));
  };
  auto symbolList = [](std::shared_ptr<ipc2::ByteStream> s) {
    return DescribeValue(cc::SymbolListMarshaller::Decode(s, nullptr, nullptr));
  };
  auto predicateList = [](std::shared_ptr<ipc2::ByteStream> s) {
    return DescribeValue(cc::PredicateListMarshaller::Decode(s, nullptr, nullptr));
  };
  auto dispatcher = [](std::shared_ptr<ipc2::ByteStream> s) {
    return DescribeValue(cc::PredicateDispatcher::Decode(s, nullptr, nullptr));
  };
  // A negative count uses up its own four bytes and nothing else: six bytes with a count of -1
  // leave 2. An unknown tag behaves the same way, so the nine bytes starting with tag 3 leave 5,
  // and in the last entry a count and two unknown tags use up all twelve.
  return {
      {"range list count -1 is empty",
       {0xFF, 0xFF, 0xFF, 0xFF, 9, 9},
       rangeList,
       DescribeValue(std::vector<Range>{}),
       2},
      {"symbol list count INT_MIN is empty", {0, 0, 0, 0x80, 9}, symbolList, DescribeValue(SymbolList{}), 1},
      {"predicate list count -1 is empty",
       {0xFF, 0xFF, 0xFF, 0xFF},
       predicateList,
       DescribeValue(std::vector<Predicate>{}),
       0},
      {"kind tag 3 is a nameless plain predicate, nothing more read",
       {3, 0, 0, 0, 1, 0, 0, 0, 'p'},
       dispatcher,
       DescribeValue(Predicate()),
       5},
      {"kind tag -1 likewise", {0xFF, 0xFF, 0xFF, 0xFF, 7}, dispatcher, DescribeValue(Predicate()), 1},
      {"predicate list of unknown tags",
       {2, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0},
       predicateList,
       DescribeValue(std::vector<Predicate>{Predicate(), Predicate()}),
       0},
  };
}

TEST(ValueDecodeOddInput, GivesTheDocumentedValue) {
  for (const OddInput& input : OddInputs()) {
    auto stream = StreamOf(input.bytes);
    EXPECT_EQ(input.decode(stream), input.expected) << input.name;
    // Checked besides the value, since a decoder could return the right text and still have read
    // the wrong number of bytes.
    EXPECT_EQ(stream->Remaining(), input.remaining) << input.name;
  }
}

// Inputs that must be refused: a huge count must fail before anything is decoded or reserved, and a
// string length past the end must fail before anything is allocated.
TEST(ValueDecodeHostileInput, Throws) {
  // Each entry builds its stream inside the lambda, so nothing is decoded until the loop calls it
  // within EXPECT_THROW.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"range list count 2^31-1",
       [] {
         // The bytes FF FF FF 7F are 2147483647, while the eight bytes after them hold a single
         // range.
         cc::RangeListMarshaller::Decode(StreamOf({0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, 2, 0, 0, 0}), nullptr, nullptr);
       }},
      {"symbol list count 2^31-1",
       [] {
         cc::SymbolListMarshaller::Decode(StreamOf({0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}), nullptr, nullptr);
       }},
      {"predicate list count 2^31-1 of unknown tags",
       [] {
         // An unknown tag alone is not an error, as OddInputs shows, so the refusal here has to
         // come from the count outrunning the bytes.
         cc::PredicateListMarshaller::Decode(StreamOf({0xFF, 0xFF, 0xFF, 0x7F, 9, 0, 0, 0}), nullptr, nullptr);
       }},
      {"symbol length past the end",
       [] {
         cc::SymbolListMarshaller::Decode(StreamOf({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}), nullptr, nullptr);
       }},
      {"symbol length -1",
       [] {
         // A negative string length is refused, unlike a negative list count, which decodes as an
         // empty list.
         cc::SymbolListMarshaller::Decode(StreamOf({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), nullptr, nullptr);
       }},
      {"predicate name length past the end",
       [] {
         cc::PredicateDispatcher::Decode(StreamOf({0, 0, 0, 0, 5, 0, 0, 0, 'a'}), nullptr, nullptr);
       }},
      {"numeric predicate whose list ends early",
       [] {
         // Tag 2, an empty name and a range count of 2, followed by only one range: 8 of the 16
         // bytes needed.
         cc::PredicateDispatcher::Decode(StreamOf({2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}),
                                         nullptr, nullptr);
       }},
      // One byte short of the smallest encoding the count needs: refused before reserving anything.
      {"range list count 2 with 15 bytes after it",
       [] {
         // Two ranges need 2 * 8 = 16 bytes.
         cc::RangeListMarshaller::Decode(StreamOf({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0}), nullptr,
                                         nullptr);
       }},
      {"symbol list count 2 with 7 bytes after it",
       [] {
         // An empty symbol still takes four bytes for its length, so two symbols need at least 8.
         cc::SymbolListMarshaller::Decode(StreamOf({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), nullptr, nullptr);
       }},
      {"a numeric predicate's hostile range count inside a list",
       [] {
         // The outer count of 1 is honest; the count of 2147483647 sits inside the nested numeric
         // predicate, so the inner list has to be checked too.
         cc::PredicateListMarshaller::Decode(
             StreamOf({1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0}), nullptr, nullptr);
       }},
      {"second list element missing",
       [] {
         // Eight bytes follow the count, enough for two bare tags. The first element is a plain
         // predicate with an empty name and takes all eight, which leaves no tag for the second.
         cc::PredicateListMarshaller::Decode(StreamOf({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), nullptr, nullptr);
       }},
  };
  for (const auto& [name, decode] : cases) {
    // The type matters: an allocation failure or a length error from the standard library would
    // fail the test just as a normal return would.
    EXPECT_THROW(decode(), ipc2::StreamError) << name;
  }
}

// A range list that did not fit once left its count and the ranges that fitted in the stream.
TEST(RangeListEncode, ThatDoesNotFitLeavesTheStreamAsItWas) {
  const std::vector<Range> ranges = {Range(1, 2), Range(3, 4), Range(5, 6)};
  // The full encoding is 4 + 3 * 8 = 28 bytes. Capacities 0 and 3 cannot hold the count, 4 holds
  // only the count, 12 and 20 end exactly after the first and second range, and 27 is one byte
  // short.
  for (const int32_t capacity : {0, 3, 4, 12, 20, 27}) {
    SCOPED_TRACE(capacity);
    auto stream = std::make_shared<ipc2::ByteStream>(capacity);
    EXPECT_THROW(cc::RangeListMarshaller::Encode(stream, ranges, nullptr, nullptr), ipc2::StreamError);
    // The stream was empty before the call, so a size of 0 means neither the count nor a range was
    // left behind.
    EXPECT_EQ(stream->Size(), 0);
  }
  // The exact size must succeed, which shows that the refusals above come from lack of room and
  // not from the ranges.
  auto exact = std::make_shared<ipc2::ByteStream>(28);
  cc::RangeListMarshaller::Encode(exact, ranges, nullptr, nullptr);
  EXPECT_EQ(exact->Size(), 28);
}

// A predicate list written into a request sized from a guess: at every capacity below its size the
// write says it did not fit, and at its size or more it writes exactly what Encode writes. Each kind
// is last once, so that the room check of each part (tag, name, ranges, symbols) meets the end.
TEST(PredicateListTryWrite, FitsExactlyWhenEncodeWouldAndSaysSoOtherwise) {
  // The empty list is included because it still needs four bytes for its count: capacities 0 to 3
  // must be refused and 4 to 7 accepted.
  const std::vector<std::vector<Predicate>> lists = {
      {SymbolicPredicate("s", SymbolList{"red", "green"}), NumericPredicate("n", {Range(1, 2), Range(3, 4)})},
      {NumericPredicate("n", {Range(1, 2)}), SymbolicPredicate("s", SymbolList{"a", "bb", "ccc"})},
      {NumericPredicate("n", {Range(1, 2)}), Predicate("plain")},
      {},
  };
  for (const auto& list : lists) {
    const int size = cc::PredicateListMarshaller::SizeOf(list);
    auto encoded = std::make_shared<ipc2::ByteStream>(size);
    cc::PredicateListMarshaller::Encode(encoded, list, nullptr, nullptr);
    // Goes a little past the size, so that spare room is shown neither to cause a refusal nor to
    // add bytes to the output.
    for (int capacity = 0; capacity <= size + 3; ++capacity) {
      SCOPED_TRACE(Describe(list) + " capacity " + std::to_string(capacity));
      auto stream = std::make_shared<ipc2::ByteStream>(capacity);
      // Lack of room is reported through the return value here, where Encode throws; an exception
      // would fail the test.
      const bool fitted = cc::detail::TryWritePredicateList(stream, list, nullptr);
      EXPECT_EQ(fitted, capacity >= size);
      if (fitted) {
        EXPECT_EQ(BytesOf(*stream), BytesOf(*encoded));
      }
    }
  }
}

// Appended rather than "p" + std::to_string(i), which g++ 12 warns about (-Wrestrict) at -O2.
std::string Named(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

// A list far larger than any slab of the value objects' pool, of every kind in turn, decodes back
// to the same values with their kinds, and its encoding is exactly SizeOf bytes long.
TEST(PredicateListRoundTrip, ALargeMixedListComesBackEqualAndOfTheSameKinds) {
  std::vector<Predicate> predicates;
  for (int i = 0; i < 30000; ++i) {
    const std::string name = Named("p", i);
    if (i % 3 == 0) {
      // Reversed for every i above 0, for example 5..-5, so a decoder that sorted or rejected such
      // bounds would be noticed.
      predicates.push_back(NumericPredicate(name, {Range(i, -i), Range(INT_MIN, INT_MAX)}));
    } else if (i % 3 == 1) {
      // Mixes an empty symbol, a long one and one that differs from element to element, so symbols
      // shifted between neighbouring predicates would not compare equal.
      predicates.push_back(SymbolicPredicate(name, {"", std::string(40, 'x'), name}));
    } else {
      predicates.push_back(Predicate(name));
    }
  }
  const int size = cc::PredicateListMarshaller::SizeOf(predicates);
  auto stream = std::make_shared<ipc2::ByteStream>(size);
  cc::PredicateListMarshaller::Encode(stream, predicates, nullptr, nullptr);
  // The stream has room for exactly this size, so a smaller result here means that SizeOf counted
  // bytes Encode did not write.
  ASSERT_EQ(stream->Size(), size);
  // Read from the same stream without a rewind: writing does not move the read position, so
  // decoding starts at the first byte.
  const std::vector<Predicate> decoded = cc::PredicateListMarshaller::Decode(stream, nullptr, nullptr);
  EXPECT_EQ(stream->Remaining(), 0);
  // Fatal on failure, because the loop below uses one index for both lists.
  ASSERT_EQ(decoded.size(), predicates.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(i);
    // The kinds have to agree before the contents are compared, since the branches below look only
    // at the decoded element's kind and then call share for that kind on both.
    ASSERT_EQ(decoded[i].instanceOf<NumericPredicate>(), predicates[i].instanceOf<NumericPredicate>());
    ASSERT_EQ(decoded[i].instanceOf<SymbolicPredicate>(), predicates[i].instanceOf<SymbolicPredicate>());
    if (decoded[i].instanceOf<NumericPredicate>()) {
      EXPECT_EQ(decoded[i].share<NumericPredicate>(), predicates[i].share<NumericPredicate>());
    } else if (decoded[i].instanceOf<SymbolicPredicate>()) {
      EXPECT_EQ(decoded[i].share<SymbolicPredicate>(), predicates[i].share<SymbolicPredicate>());
    } else {
      // A plain predicate encodes nothing but its name, so the name is all there is to compare.
      EXPECT_EQ(decoded[i].getName(), predicates[i].getName());
    }
  }
}

TEST(ValueSizes, ListSizeIsFourPlusItsElements) {
  // In order: the list count, the kind tag, the name length and the three letters of the name, 15
  // bytes in all.
  EXPECT_EQ(cc::PredicateListMarshaller::SizeOf({Predicate("abc")}), 4 + 4 + 4 + 3);
  EXPECT_EQ(cc::RangeListMarshaller::SizeOf(std::vector<Range>(10)), 4 + 10 * 8);
}

}  // namespace
}  // namespace chconfigi_test

namespace chconfigi_test {
namespace {

// The encoding of `value` in a stream of exactly its size.
template <typename Marshaller, typename Value>
std::shared_ptr<ipc2::ByteStream> Encoded(const Value& value) {
  // Leaves no spare room, so Encode runs out of space if SizeOf counts too few bytes.
  auto stream = std::make_shared<ipc2::ByteStream>(Marshaller::SizeOf(value));
  Marshaller::Encode(stream, value, nullptr, nullptr);
  return stream;
}

// Decoding pays for what it builds before it builds it: a server's allowance relative to the bytes
// received stops lists of tiny elements, which decode into many times their size (a 64 MiB request
// of 4-byte predicates once took 1.5 GB), and lets lists of large elements through.
TEST(ValueDecodeAllowance, ListsOfTinyElementsExceedASmallRatioAndLargeOnesDoNot) {
  // A nameless plain predicate takes 8 bytes, a tag and a zero length, so this list encodes to 4 +
  // 1000 * 8 = 8004 bytes. The 1000 ranges come to the same size, and the 100 symbols to 4 + 100 *
  // 104 = 10404.
  const std::vector<Predicate> plainPredicates(1000, Predicate());
  const std::vector<Range> ranges(1000, Range(1, 2));
  const SymbolList longSymbols(100, std::string(100, 's'));
  const struct {
    const char* name;
    // Called anew for each attempt, because decoding uses up the stream and an allowance is set on
    // one particular stream.
    std::function<std::shared_ptr<ipc2::ByteStream>()> encode;
    std::function<void(std::shared_ptr<ipc2::ByteStream>)> decode;
    // Whether decoding must succeed with an allowance of four times the encoded size.
    bool fitsFourTimesItsSize;
  } cases[] = {
      {"1000 plain predicates", [&] { return Encoded<cc::PredicateListMarshaller>(plainPredicates); },
       [](auto stream) { cc::PredicateListMarshaller::Decode(stream, nullptr, nullptr); }, false},
      {"1000 ranges", [&] { return Encoded<cc::RangeListMarshaller>(ranges); },
       [](auto stream) { cc::RangeListMarshaller::Decode(stream, nullptr, nullptr); }, false},
      {"100 symbols of 100 bytes", [&] { return Encoded<cc::SymbolListMarshaller>(longSymbols); },
       [](auto stream) { cc::SymbolListMarshaller::Decode(stream, nullptr, nullptr); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No allowance is set on this stream, so success here shows that the bytes themselves are
    // valid and a later refusal is due to the allowance.
    auto unlimited = c.encode();
    EXPECT_NO_THROW(c.decode(unlimited));
    auto generous = c.encode();
    // Widened to 64 bits before the multiplication, so the product cannot overflow a 32-bit
    // integer. For the 8004-byte lists it is 256128.
    generous->SetDecodeAllowance(32 * static_cast<int64_t>(generous->Size()));
    EXPECT_NO_THROW(c.decode(generous));
    auto tight = c.encode();
    // For the 8004-byte lists this is 32016, about 32 bytes for each element; for the long symbols
    // it is 41616, about 416 for each.
    tight->SetDecodeAllowance(4 * static_cast<int64_t>(tight->Size()));
    if (c.fitsFourTimesItsSize) {
      EXPECT_NO_THROW(c.decode(tight));
    } else {
      // Running out of allowance raises the same StreamError as malformed bytes, so a caller can
      // handle both in one place.
      EXPECT_THROW(c.decode(tight), ipc2::StreamError);
    }
  }
}

}  // namespace
}  // namespace chconfigi_test
