// SPDX-License-Identifier: MIT
#include "chconfigi/tostring.h"

#include <gtest/gtest.h>

#include <climits>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "trace/trace.h"
#include "tracecapture.h"

namespace zyk::iface::chconfigi {
namespace {

// Pins the exact text that chconfigi values turn into, and the reverse path from text to
// ContradictionType. The TextForm tests compare toString, ToString and operator<< with literal
// strings, mostly in tables whose text is built before the loop compares it, so a change to a
// separator, label or number format fails here. The FromStringTest cases go the other way and also
// watch the trace records, because an unknown text is reported there and not through an exception
// or a stream flag.
TEST(TextForm, ValueTypesPrintTheirPiecesInOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {Range().toString(), "Range; lower_bound=0; upper_bound=0"},
      {Range(-3, 12).toString(), "Range; lower_bound=-3; upper_bound=12"},
      {Range(INT_MIN, INT_MAX).toString(), "Range; lower_bound=-2147483648; upper_bound=2147483647"},
      {Predicate("speed").toString(), "Predicate; name=speed"},
      {NumericPredicate("w", {Range(1, 5), Range(7, 7)}).toString(),
       "NumericPredicatePredicate; name=w; included_values=[Range; lower_bound=1; upper_bound=5, Range; "
       "lower_bound=7; upper_bound=7]"},
      {SymbolicPredicate("colour", {"red", "green"}).toString(),
       "SymbolicPredicatePredicate; name=colour; included_values=[red, green]"},
      {SymbolicPredicate("", {}).toString(), "SymbolicPredicatePredicate; name=; included_values=[]"},
      {NumericPredicate().toString(), "NumericPredicatePredicate; name=; included_values=[]"},
      // Names and symbols go out byte for byte, without quotes or escapes.
      {SymbolicPredicate("a \"b\"", {"x, y", "]"}).toString(),
       "SymbolicPredicatePredicate; name=a \"b\"; included_values=[x, y, ]]"},
      {ToString(Range(-3, 12)), "Range; lower_bound=-3; upper_bound=12"},
      {ToString(Predicate("speed")), "Predicate; name=speed"},
      {ToString(NumericPredicate("w", {Range(1, 5)})),
       "NumericPredicatePredicate; name=w; included_values=[Range; lower_bound=1; upper_bound=5]"},
      {ToString(SymbolicPredicate("c", {"r"})), "SymbolicPredicatePredicate; name=c; included_values=[r]"},
      // A Predicate holding a typed predicate prints its base text only.
      {ToString(Predicate(NumericPredicate("x", {Range(1, 2)}))), "Predicate; name=x"},
  };
  for (const Case& c : cases) {
    // The expected text names the row in a failure message, since each row fails at the same
    // source line.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(TextForm, StreamOperatorsWriteTheSameText) {
  const NumericPredicate numeric("w", {Range(1, 5)});
  const SymbolicPredicate symbolic("s", {"a"});
  std::ostringstream out;
  // The cast makes the static type Predicate, so the base operator is chosen and the numeric
  // predicate prints without its included_values.
  out << Range(1, 2) << '|' << numeric << '|' << symbolic << '|' << static_cast<const Predicate&>(numeric);
  EXPECT_EQ(out.str(),
            Range(1, 2).toString() + '|' + numeric.toString() + '|' + symbolic.toString() + "|Predicate; name=w");
}

// An item keeps its place even when its text is empty: two empty symbols give "[, ]", with the
// separator still between them. Bounds are printed as given, so a Range from -1 down to -2 is
// neither swapped nor refused. Typed predicates in a vector of Predicate show only their base
// text.
TEST(TextForm, ListsAreBracketedAndSeparated) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {ToString(std::vector<Range>{}), "[]"},
      {ToString(std::vector<Predicate>{}), "[]"},
      {ToString(SymbolList{}), "[]"},
      {ToString(SymbolList{"a"}), "[a]"},
      {ToString(SymbolList{"a", ""}), "[a, ]"},
      {ToString(SymbolList{"", ""}), "[, ]"},
      {ToString(std::vector<Range>{Range(0, 1)}), "[Range; lower_bound=0; upper_bound=1]"},
      {ToString(std::vector<Range>{Range(0, 1), Range(-1, -2)}),
       "[Range; lower_bound=0; upper_bound=1, Range; lower_bound=-1; upper_bound=-2]"},
      {ToString(std::vector<Predicate>{NumericPredicate("x", {Range(1, 2)})}), "[Predicate; name=x]"},
      {ToString(std::vector<Predicate>{Predicate("a"), SymbolicPredicate("b", {"q"}), NumericPredicate()}),
       "[Predicate; name=a, Predicate; name=b, Predicate; name=]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(TextForm, ContradictionTypeNamesAndUnknownNumbers) {
  struct Case {
    ContradictionType value;
    std::string expected;
  };
  const Case cases[] = {
      {CONTRADICTIONTYPE_NOT_AVAILABLE, "CONTRADICTIONTYPE_NOT_AVAILABLE"},
      {CONTRADICTIONTYPE_NOT_SUPPORTED, "CONTRADICTIONTYPE_NOT_SUPPORTED"},
      {CONTRADICTIONTYPE_VIOLATION, "CONTRADICTIONTYPE_VIOLATION"},
      {static_cast<ContradictionType>(3), "unknown ContradictionType"},
      {static_cast<ContradictionType>(-1), "unknown ContradictionType"},
      {static_cast<ContradictionType>(7), "unknown ContradictionType"},
      {static_cast<ContradictionType>(INT_MIN), "unknown ContradictionType"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ToString(c.value), c.expected);
    std::ostringstream out;
    out << c.value;
    EXPECT_EQ(out.str(), c.expected);
  }
  // Renumbering the enumerators or changing the size of the enum would leave the texts above
  // intact, so both are pinned separately.
  EXPECT_EQ(static_cast<int>(CONTRADICTIONTYPE_NOT_AVAILABLE), 0);
  EXPECT_EQ(static_cast<int>(CONTRADICTIONTYPE_NOT_SUPPORTED), 1);
  EXPECT_EQ(static_cast<int>(CONTRADICTIONTYPE_VIOLATION), 2);
  EXPECT_EQ(sizeof(ContradictionType), 4u);
}

// The results are those of a default stream: bool without boolalpha prints 1 or 0, an unsigned
// char prints as a character, so 65 gives A, and a double keeps six significant digits, so
// 1234567.0 becomes 1.23457e+06. Strings pass through without quotes.
TEST(TextForm, PrimitivesFollowTheStandardStream) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {ToString(true), "1"},
      {ToString(false), "0"},
      {ToString(static_cast<unsigned char>(65)), "A"},
      {ToString(0), "0"},
      {ToString(-42), "-42"},
      {ToString(INT_MIN), "-2147483648"},
      {ToString(static_cast<long long>(LLONG_MIN)), "-9223372036854775808"},
      {ToString(static_cast<long long>(1) << 40), "1099511627776"},
      {ToString(0.1), "0.1"},
      {ToString(1234567.0), "1.23457e+06"},
      {ToString(-2.5), "-2.5"},
      {ToString(std::string("as is, [x]")), "as is, [x]"},
      {ToString(std::string()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.text, c.expected);
  }
}

// How an address is spelled, null included, differs between standard libraries, so the expected
// text comes from the same stream operator and not from a literal.
std::string pointerText(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

TEST(TextForm, InterfacePointersPrintTheirAddress) {
  int anchor = 0;
  auto owner = std::make_shared<int>(0);
  // Aliasing pointers: the text depends only on the address, and the classes need not be complete.
  const std::shared_ptr<IBuilder> builder(owner, reinterpret_cast<IBuilder*>(&anchor));
  const std::shared_ptr<IContradictionConfiguration> root(owner,
                                                          reinterpret_cast<IContradictionConfiguration*>(&anchor));
  const std::shared_ptr<InterfaceBrokers> brokers(owner, reinterpret_cast<InterfaceBrokers*>(&anchor));
  EXPECT_EQ(ToString(builder), pointerText(&anchor));
  EXPECT_EQ(ToString(root), pointerText(&anchor));
  EXPECT_EQ(ToString(brokers), pointerText(&anchor));
  EXPECT_EQ(ToString(std::shared_ptr<IBuilder>()), pointerText(nullptr));
  EXPECT_EQ(ToString(std::shared_ptr<IContradictionConfiguration>()), pointerText(nullptr));
  EXPECT_EQ(ToString(std::shared_ptr<InterfaceBrokers>()), pointerText(nullptr));
}

// A stream's width applies to the next formatted output and then falls back to zero. A Range goes
// out as one piece and is padded as a whole, while a list spends the width on its opening bracket:
// 39 spaces and "[" fill the 40 columns.
TEST(TextForm, FieldWidthPadsOnlyTheFirstPiece) {
  const std::string range = Range(1, 2).toString();
  struct Case {
    std::string written;
    std::string expected;
  };
  auto padded = [](auto&& value) {
    std::ostringstream out;
    // The closing bar shows that the width is used up, as it must follow the value without
    // padding.
    out << std::setw(40) << value << "|";
    return out.str();
  };
  const Case cases[] = {
      {padded(Range(1, 2)), std::string(40 - range.size(), ' ') + range + "|"},
      {padded(Predicate("p")), std::string(40 - 17, ' ') + "Predicate; name=p|"},
      {padded(std::vector<Range>{Range(1, 2)}), std::string(39, ' ') + "[" + range + "]|"},
      {padded(std::vector<Range>{}), std::string(39, ' ') + "[]|"},
      {padded(SymbolList{"a", "b"}), std::string(39, ' ') + "[a, b]|"},
      {padded(std::vector<Predicate>{Predicate("p")}), std::string(39, ' ') + "[Predicate; name=p]|"},
      {padded(CONTRADICTIONTYPE_VIOLATION), std::string(40 - 27, ' ') + "CONTRADICTIONTYPE_VIOLATION|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.written, c.expected);
  }
  // The member and ToString forms start from a fresh stream and are never padded.
  EXPECT_EQ(ToString(Range(1, 2)), range);
}

// Collects the trace records made while a test runs.
class FromStringTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test has its own capture.
  testsupport::TraceCapture traces;
};

TEST_F(FromStringTest, ExactNamesParseWithoutReport) {
  EXPECT_EQ(FromString<ContradictionType>("CONTRADICTIONTYPE_NOT_AVAILABLE"), CONTRADICTIONTYPE_NOT_AVAILABLE);
  EXPECT_EQ(FromString<ContradictionType>("CONTRADICTIONTYPE_NOT_SUPPORTED"), CONTRADICTIONTYPE_NOT_SUPPORTED);
  EXPECT_EQ(FromString<ContradictionType>("CONTRADICTIONTYPE_VIOLATION"), CONTRADICTIONTYPE_VIOLATION);
  EXPECT_TRUE(traces.All().empty());
}

// Matching is exact: case, surrounding spaces, a missing letter, the enumerator's number and even
// the text printed for unknown values are all refused. The percent signs must reach the message
// unchanged, not be taken as format directives. The last text has 28 characters, the 27 of a valid
// name and a NUL, so it differs only by its length.
TEST_F(FromStringTest, AnyOtherTextMakesOneFatalReportAndGivesNotAvailable) {
  const std::string texts[] = {"contradictiontype_violation",
                               "CONTRADICTIONTYPE_VIOLATION\n",
                               " CONTRADICTIONTYPE_VIOLATION",
                               "CONTRADICTIONTYPE_VIOLATIO",
                               "",
                               "2",
                               "unknown ContradictionType",
                               "100% %s %d",
                               std::string("CONTRADICTIONTYPE_VIOLATION\0", 28)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Records pile up over the loop, so each round checks for exactly one more than before.
    const size_t before = traces.All().size();
    EXPECT_EQ(FromString<ContradictionType>(text), CONTRADICTIONTYPE_NOT_AVAILABLE);
    const auto records = traces.All();
    // This has to stop the test on failure, because back() on an empty list is undefined.
    ASSERT_EQ(records.size(), before + 1);
    const auto& r = records.back();
    EXPECT_TRUE(r.fatal);
    EXPECT_EQ(r.code1, 1);
    EXPECT_EQ(r.code2, 11504);
    EXPECT_EQ(r.file, "chconfigi_tostring");
    // The report carries a fixed line number, which is part of the expected record just like its
    // codes and component.
    EXPECT_EQ(r.line, 157);
    EXPECT_EQ(r.function, "zyk::iface::chconfigi::FromString");
    EXPECT_EQ(r.component, "CHCONFIGI");
    // Going through c_str() cuts the expected text at the first NUL, so for the last case the
    // message ends in what looks like a valid name.
    EXPECT_EQ(r.message, "Value is not a ContradictionType: " + std::string(text.c_str()));
  }
}

TEST_F(FromStringTest, InputOperatorReadsTheWholeBufferAndLeavesTheStreamAlone) {
  std::istringstream in("CONTRADICTIONTYPE_VIOLATION");
  char first[4] = {};
  // Three characters are consumed first. Parsing from the read position would see
  // "TRADICTIONTYPE_VIOLATION" and fail, so the match below proves that the whole buffer is used.
  in.read(first, 3);
  const auto position = in.tellg();
  // Starts at a value other than the expected one, so that the check sees a real store.
  ContradictionType value = CONTRADICTIONTYPE_NOT_SUPPORTED;
  std::istream& result = (in >> value);
  EXPECT_EQ(&result, &in);
  EXPECT_EQ(value, CONTRADICTIONTYPE_VIOLATION);
  EXPECT_EQ(in.tellg(), position);
  EXPECT_TRUE(in.good());
  EXPECT_TRUE(traces.All().empty());

  // Flags that were set before stay set, and the whole text is still what counts.
  std::istringstream ended("CONTRADICTIONTYPE_NOT_SUPPORTED");
  std::string word;
  // The first extraction takes the only word and reaches the end, and the second finds nothing and
  // sets failbit. An ordinary extraction would now leave value untouched, yet this operator must
  // still replace the VIOLATION left from above.
  ended >> word >> word;
  ASSERT_TRUE(ended.fail());
  ended >> value;
  EXPECT_EQ(value, CONTRADICTIONTYPE_NOT_SUPPORTED);
  EXPECT_TRUE(ended.fail());
  EXPECT_TRUE(ended.eof());
}

TEST_F(FromStringTest, InputOperatorOfAnUnknownTextReportsAndStoresNotAvailable) {
  std::istringstream in("VIOLATION");
  ContradictionType value = CONTRADICTIONTYPE_VIOLATION;
  in >> value;
  EXPECT_EQ(value, CONTRADICTIONTYPE_NOT_AVAILABLE);
  const auto records = traces.All();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Value is not a ContradictionType: VIOLATION");
  // An unknown text does not set failbit, so a caller cannot detect it from the stream, only from
  // the value or the trace.
  EXPECT_TRUE(in.good());
}

}  // namespace
}  // namespace zyk::iface::chconfigi
