// SPDX-License-Identifier: MIT
#include "chconfigi/predicate.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zyk::iface::chconfigi {
namespace {

// Most tests below use these two lists both as input and as the expected result. They are const,
// so a change made through a predicate can only show up as a difference from them.
const std::vector<Range> kRanges = {Range(1, 5), Range(7, 7)};
const SymbolList kSymbols = {"red", "green"};

// Each kind is asked about both typed classes, so an instanceOf that said yes to everything fails
// too. A default-made typed predicate already has its kind, with an empty list, while a
// default-made Predicate has neither kind and an empty name.
TEST(PredicateKinds, EachConstructorMakesItsKind) {
  const Predicate bare("speed");
  const NumericPredicate numeric("w", kRanges);
  const SymbolicPredicate symbolic("colour", kSymbols);
  const NumericPredicate defaultNumeric;
  const SymbolicPredicate defaultSymbolic;

  EXPECT_FALSE(Predicate().instanceOf<NumericPredicate>());
  EXPECT_FALSE(Predicate().instanceOf<SymbolicPredicate>());
  EXPECT_EQ(Predicate().getName(), "");
  EXPECT_FALSE(bare.instanceOf<NumericPredicate>());
  EXPECT_FALSE(bare.instanceOf<SymbolicPredicate>());
  EXPECT_TRUE(numeric.instanceOf<NumericPredicate>());
  EXPECT_FALSE(numeric.instanceOf<SymbolicPredicate>());
  EXPECT_TRUE(symbolic.instanceOf<SymbolicPredicate>());
  EXPECT_FALSE(symbolic.instanceOf<NumericPredicate>());
  EXPECT_TRUE(defaultNumeric.instanceOf<NumericPredicate>());
  EXPECT_TRUE(defaultNumeric.getIncludedValues().empty());
  EXPECT_TRUE(defaultSymbolic.instanceOf<SymbolicPredicate>());
  EXPECT_TRUE(defaultSymbolic.getIncludedValues().empty());

  EXPECT_EQ(bare.getName(), "speed");
  EXPECT_EQ(numeric.getName(), "w");
  EXPECT_EQ(numeric.getIncludedValues(), kRanges);
  EXPECT_EQ(symbolic.getName(), "colour");
  EXPECT_EQ(symbolic.getIncludedValues(), kSymbols);
}

// The variables are all declared as Predicate, so what decides here is the kind held at run time,
// not the static type. cast and share must refuse alike, both for a bare predicate and for one of
// the other typed kind.
TEST(PredicateKinds, CastOfTheWrongKindThrowsBadCast) {
  const Predicate bare("p");
  const Predicate numeric = NumericPredicate("n", kRanges);
  const Predicate symbolic = SymbolicPredicate("s", kSymbols);
  EXPECT_THROW(bare.cast<NumericPredicate>(), std::bad_cast);
  EXPECT_THROW(bare.cast<SymbolicPredicate>(), std::bad_cast);
  EXPECT_THROW(bare.share<NumericPredicate>(), std::bad_cast);
  EXPECT_THROW(bare.share<SymbolicPredicate>(), std::bad_cast);
  EXPECT_THROW(numeric.cast<SymbolicPredicate>(), std::bad_cast);
  EXPECT_THROW(numeric.share<SymbolicPredicate>(), std::bad_cast);
  EXPECT_THROW(symbolic.cast<NumericPredicate>(), std::bad_cast);
  EXPECT_THROW(symbolic.share<NumericPredicate>(), std::bad_cast);
  // The failed cast leaves the source untouched.
  EXPECT_EQ(numeric.cast<NumericPredicate>(), NumericPredicate("n", kRanges));
}

// Assigning a derived object to a base object by value normally slices off what the derived class
// adds. Here the list and the kind must survive construction, copy or move assignment into a plain
// Predicate, so the base part has to carry them.
TEST(PredicateKinds, PredicateKeepsTheKindAndDataOfWhatIsPutIntoIt) {
  Predicate constructed = NumericPredicate("w", kRanges);
  // The target starts bare, so the checks pass only if the assignment replaces the kind and the
  // list along with the name.
  Predicate assigned("bare");
  assigned = SymbolicPredicate("colour", kSymbols);
  Predicate moved("bare");
  NumericPredicate source("m", {Range(-1, 1)});
  moved = std::move(source);

  ASSERT_TRUE(constructed.instanceOf<NumericPredicate>());
  EXPECT_EQ(constructed.cast<NumericPredicate>(), NumericPredicate("w", kRanges));
  ASSERT_TRUE(assigned.instanceOf<SymbolicPredicate>());
  EXPECT_EQ(assigned.cast<SymbolicPredicate>(), SymbolicPredicate("colour", kSymbols));
  ASSERT_TRUE(moved.instanceOf<NumericPredicate>());
  EXPECT_EQ(moved.cast<NumericPredicate>().getIncludedValues(), std::vector<Range>{Range(-1, 1)});

  // And back: a bare predicate assigned over a numeric one is bare again.
  constructed = Predicate("plain");
  EXPECT_FALSE(constructed.instanceOf<NumericPredicate>());
}

// A vector of Predicate stores its elements by value, so the three kinds sit side by side in one
// list and each copy has to bring its own kind along.
TEST(PredicateKinds, VectorCopyKeepsEveryElementsKindAndData) {
  const std::vector<Predicate> source = {NumericPredicate("n", kRanges), SymbolicPredicate("s", kSymbols),
                                         Predicate("b")};
  std::vector<Predicate> copy = source;
  // Nothing is reserved, so the pushes outgrow the capacity and elements already stored are
  // relocated, which must not lose their kind either.
  std::vector<Predicate> grown;
  for (const Predicate& p : source) grown.push_back(p);  // reallocation moves elements
  // The loop goes over pointers, so both vectors are checked as they stand, without one more copy
  // in between.
  for (const std::vector<Predicate>* list : {&copy, &grown}) {
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].cast<NumericPredicate>(), NumericPredicate("n", kRanges));
    EXPECT_EQ((*list)[1].cast<SymbolicPredicate>(), SymbolicPredicate("s", kSymbols));
    EXPECT_FALSE((*list)[2].instanceOf<NumericPredicate>());
    EXPECT_FALSE((*list)[2].instanceOf<SymbolicPredicate>());
    EXPECT_EQ((*list)[2].getName(), "b");
  }
  // Renaming the copied element must not reach the source vector: copying a predicate never joins
  // the two, unlike share below.
  copy[0].setName("changed");
  EXPECT_EQ(source[0].getName(), "n");
}

// share gives a typed object on the same data, so writes travel both ways; cast gives a separate
// one. Code that wants to change a predicate in place has to use share, since changes to the
// result of a cast are lost to the source.
TEST(PredicateKinds, ShareSeesTheSameDataAndCastACopy) {
  Predicate numeric = NumericPredicate("n", kRanges);
  // Both are taken before the first change, so what they show later depends on sharing alone and
  // not on when they were made.
  NumericPredicate shared = numeric.share<NumericPredicate>();
  NumericPredicate cast = numeric.cast<NumericPredicate>();
  shared.setName("through share");
  shared.setIncludedValues({Range(0, 0)});
  cast.setName("through cast");
  EXPECT_EQ(numeric.getName(), "through share");
  // The list is read through a fresh cast, which copies the data as it is now: {0..0}, set through
  // the shared object. The older cast still holds 1..5 and 7..7, as checked below.
  EXPECT_EQ(numeric.cast<NumericPredicate>().getIncludedValues(), std::vector<Range>{Range(0, 0)});
  // Now the other direction: a write to the source shows in the shared object, but not in the
  // cast.
  numeric.setName("through source");
  EXPECT_EQ(shared.getName(), "through source");
  EXPECT_EQ(cast.getName(), "through cast");
  EXPECT_EQ(cast.getIncludedValues(), kRanges);

  // A copy of a sharing object is independent again, and of the same kind.
  Predicate copyOfShared = shared;
  copyOfShared.setName("copy");
  EXPECT_EQ(shared.getName(), "through source");
  EXPECT_TRUE(copyOfShared.instanceOf<NumericPredicate>());

  Predicate symbolic = SymbolicPredicate("s", kSymbols);
  SymbolicPredicate sharedSymbolic = symbolic.share<SymbolicPredicate>();
  sharedSymbolic.setIncludedValues({"only"});
  EXPECT_EQ(symbolic.cast<SymbolicPredicate>().getIncludedValues(), SymbolList{"only"});
}

// The shared object must keep the data alive by itself, because the predicate it came from is
// destroyed at the end of the inner block. A view that merely pointed into the original would
// dangle at the final check.
TEST(PredicateKinds, SharedObjectOutlivesTheOriginal) {
  // Starts as a numeric predicate with an empty list, so the equality at the end cannot come from
  // its initial state.
  NumericPredicate survivor;
  {
    Predicate original = NumericPredicate("n", kRanges);
    survivor = original.share<NumericPredicate>();
  }
  EXPECT_EQ(survivor, NumericPredicate("n", kRanges));
}

// The getters return by value, so a caller may edit the result freely and has to call the setter
// to make a change count.
TEST(PredicateValues, GettersReturnIndependentCopies) {
  NumericPredicate numeric("n", kRanges);
  std::vector<Range> ranges = numeric.getIncludedValues();
  // Both an edit in place (1..5 becomes 1..1000) and a growing list are tried; neither may reach
  // the predicate.
  ranges[0].setUpperBound(1000);
  ranges.push_back(Range(9, 9));
  EXPECT_EQ(numeric.getIncludedValues(), kRanges);

  SymbolicPredicate symbolic("s", kSymbols);
  SymbolList symbols = symbolic.getIncludedValues();
  symbols[0] = "blue";
  EXPECT_EQ(symbolic.getIncludedValues(), kSymbols);

  std::string name = numeric.getName();
  name[0] = 'X';
  EXPECT_EQ(numeric.getName(), "n");
}

// The in-place accessors show the held values themselves: what a setter or a share changes, and
// the same object each time (no copy), while copies made from the predicate stay their own.
TEST(PredicateValues, InPlaceAccessorsShowTheHeldValuesWithoutCopying) {
  NumericPredicate numeric("n", kRanges);
  // This reference is read again after the list has been replaced. That works only as long as the
  // setter assigns into the vector already held; putting a new vector in its place would leave the
  // reference dangling.
  const std::vector<Range>& ranges = numeric.includedValues();
  EXPECT_EQ(ranges, kRanges);
  // Compares addresses, since equal contents would also be seen if each call made a copy.
  EXPECT_EQ(&ranges, &numeric.includedValues());
  const NumericPredicate copy = numeric;
  // The shared object is a temporary, gone at the end of this statement, yet its change stays in
  // the predicate and shows through the reference taken earlier.
  numeric.share<NumericPredicate>().setIncludedValues({Range(9, 9)});
  EXPECT_EQ(ranges, std::vector<Range>{Range(9, 9)});
  EXPECT_EQ(copy.includedValues(), kRanges);

  SymbolicPredicate symbolic("s", kSymbols);
  const SymbolList& symbols = symbolic.includedValues();
  EXPECT_EQ(symbols, kSymbols);
  symbolic.setIncludedValues({"blue"});
  EXPECT_EQ(symbols, SymbolList{"blue"});
  // Through the base class, the typed view shares the object the accessor reads.
  const Predicate base = symbolic;
  // The accessor's reference comes from a temporary view, but it is used up within the same
  // statement, while the base predicate still shares the object.
  EXPECT_EQ(base.share<SymbolicPredicate>().includedValues(), SymbolList{"blue"});

  // The name follows the same rule as the list: the setter changes the held string, so an earlier
  // reference shows the new name.
  const std::string& name = numeric.name();
  numeric.setName("renamed");
  EXPECT_EQ(name, "renamed");
  EXPECT_EQ(Predicate("bare").name(), "bare");
  EXPECT_EQ(copy.name(), "n");
}

TEST(PredicateValues, SetterTakesTheListItWasGiven) {
  std::vector<Range> ranges = {Range(3, 4)};
  NumericPredicate numeric("n", {});
  numeric.setIncludedValues(ranges);
  ranges[0].setLowerBound(-3);  // the argument was copied in, so the caller's list is still its own
  EXPECT_EQ(numeric.getIncludedValues(), std::vector<Range>{Range(3, 4)});
}

// One copy changes its list and the other its name. Comparing the source by both afterwards
// catches a leak from either of them.
TEST(PredicateValues, CopyAndAssignmentOfTypedViewsAreIndependent) {
  const NumericPredicate source("n", kRanges);
  NumericPredicate constructed(source);
  NumericPredicate assigned;
  assigned = source;
  constructed.setIncludedValues({});
  assigned.setName("other");
  EXPECT_EQ(source, NumericPredicate("n", kRanges));

  const SymbolicPredicate symbolicSource("s", kSymbols);
  SymbolicPredicate symbolicCopy(symbolicSource);
  symbolicCopy.setIncludedValues({"x"});
  EXPECT_EQ(symbolicSource.getIncludedValues(), kSymbols);
}

// An assignment that let go of the target's data before reading the source would lose it here, as
// both are one object. Self-move must keep the value too, which is more than the standard library
// promises for its own types in general.
TEST(PredicateValues, SelfAssignmentChangesNothing) {
  NumericPredicate numeric("n", kRanges);
  NumericPredicate& sameNumeric = numeric;
  numeric = sameNumeric;
  numeric = std::move(sameNumeric);
  EXPECT_EQ(numeric, NumericPredicate("n", kRanges));
  Predicate bare = SymbolicPredicate("s", kSymbols);
  Predicate& sameBare = bare;
  bare = sameBare;
  bare = std::move(sameBare);
  EXPECT_EQ(bare.cast<SymbolicPredicate>(), SymbolicPredicate("s", kSymbols));
}

// A moved-from predicate has no kind: instanceOf says no, cast and share throw, and a copy of it
// has no kind either. Assigning to it makes it usable again.
TEST(PredicateValues, MovedFromPredicateHasNoKindAndCanBeReused) {
  Predicate source = NumericPredicate("n", kRanges);
  Predicate target(std::move(source));
  EXPECT_FALSE(source.instanceOf<NumericPredicate>());
  EXPECT_THROW(source.cast<NumericPredicate>(), std::bad_cast);
  EXPECT_THROW(source.share<NumericPredicate>(), std::bad_cast);
  Predicate emptyCopy(source);
  EXPECT_FALSE(emptyCopy.instanceOf<NumericPredicate>());
  // The other kind is put in, so nothing left over from the numeric value could satisfy the next
  // check. The target is compared afterwards to show that reusing the source does not disturb what
  // was moved out.
  source = SymbolicPredicate("s", kSymbols);
  EXPECT_EQ(source.cast<SymbolicPredicate>(), SymbolicPredicate("s", kSymbols));
  EXPECT_EQ(target.cast<NumericPredicate>(), NumericPredicate("n", kRanges));

  NumericPredicate typed("t", kRanges);
  NumericPredicate typedTarget;
  typedTarget = std::move(typed);
  typed = NumericPredicate("again", {});
  EXPECT_EQ(typed.getName(), "again");
  EXPECT_EQ(typedTarget, NumericPredicate("t", kRanges));
}

// The operators are chosen by static type: through the base references two predicates of different
// kinds, with different lists, are equal when their names are. Sorting or searching by Predicate
// therefore treats them as the same.
TEST(PredicateOrder, BasePredicatesCompareByNameOnly) {
  const NumericPredicate numeric("same", kRanges);
  const SymbolicPredicate symbolic("same", kSymbols);
  const Predicate& a = numeric;
  const Predicate& b = symbolic;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(a >= b);
  EXPECT_TRUE(Predicate("same") == a);
}

// Strings order byte by byte as unsigned values, a proper prefix first.
TEST(PredicateOrder, NamesOrderAsUnsignedBytesWithPrefixFirst) {
  struct Case {
    std::string a;
    std::string b;
  };
  // In each row a must come before b. With signed chars \xc8 would be negative and sort before 'A'
  // (0x41), turning that row round. The explicit length 3 keeps the embedded zero; 0x00 is below
  // 0x01 at the second byte, so the longer string comes first.
  const Case lessCases[] = {
      {"a", "b"},       {"", "a"}, {"ab", "abc"}, {"B", "a"}, {"xAy", "x\xc8y"}, {std::string("a\0b", 3), "a\x01"},
      {"\x7f", "\x80"},
  };
  for (const Case& c : lessCases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_TRUE(Predicate(c.a) < Predicate(c.b));
    EXPECT_FALSE(Predicate(c.b) < Predicate(c.a));
    EXPECT_TRUE(Predicate(c.a) != Predicate(c.b));
    // The lists are given in the opposite order to the names, so the result is right only if the
    // name decides before any value is looked at.
    EXPECT_TRUE(NumericPredicate(c.a, {Range(9, 9)}) < NumericPredicate(c.b, {Range(0, 0)}));
    EXPECT_TRUE(SymbolicPredicate(c.a, {"z"}) < SymbolicPredicate(c.b, {"a"}));
  }
  // Names with the same bytes up to an embedded zero are still different names.
  EXPECT_NE(Predicate(std::string("a\0b", 3)), Predicate(std::string("a\0c", 3)));
}

TEST(PredicateOrder, NumericPredicatesOrderByNameThenRanges) {
  struct Case {
    NumericPredicate a;
    NumericPredicate b;
    bool less;
    bool equal;
  };
  // The first differing range decides: {1..2, 9..9} comes before {1..3} because 2 < 3, although it
  // is longer. Only when one list is a prefix of the other does length count, so an empty list
  // precedes even one holding INT_MIN.
  const Case cases[] = {
      {NumericPredicate("a", {Range(5, 5)}), NumericPredicate("b", {Range(1, 1)}), true, false},
      {NumericPredicate("x", {Range(1, 2)}), NumericPredicate("x", {Range(1, 2), Range(0, 0)}), true, false},
      {NumericPredicate("x", {}), NumericPredicate("x", {Range(INT_MIN, INT_MIN)}), true, false},
      {NumericPredicate("x", {Range(1, 2), Range(9, 9)}), NumericPredicate("x", {Range(1, 3)}), true, false},
      {NumericPredicate("x", {Range(-1, 0)}), NumericPredicate("x", {Range(0, -1)}), true, false},
      {NumericPredicate("x", kRanges), NumericPredicate("x", kRanges), false, true},
      {NumericPredicate("", {}), NumericPredicate("", {}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
    // False for every row as written, since each is marked either less or equal; the reversed
    // comparisons below must then say no.
    const bool greater = !c.less && !c.equal;
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_EQ(c.b < c.a, greater);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.a <= c.b, !greater);
    EXPECT_EQ(c.a >= c.b, !c.less);
    EXPECT_EQ(c.a > c.b, greater);
    EXPECT_EQ(c.b > c.a, c.less);
  }
  // Unequal ranges under one name are still equal as Predicate.
  EXPECT_TRUE(static_cast<const Predicate&>(cases[1].a) == static_cast<const Predicate&>(cases[1].b));
}

TEST(PredicateOrder, SymbolicPredicatesOrderByNameThenSymbols) {
  struct Case {
    SymbolicPredicate a;
    SymbolicPredicate b;
    bool less;
    bool equal;
  };
  // Symbols compare one by one, then by count: {"a"} comes before {"a", ""} even though the extra
  // symbol is empty, and {"", "b"} before {"a"} because an empty string sorts first.
  const Case cases[] = {
      {SymbolicPredicate("c", {"a", "z"}), SymbolicPredicate("c", {"b"}), true, false},
      {SymbolicPredicate("c", {"a"}), SymbolicPredicate("c", {"a", ""}), true, false},
      {SymbolicPredicate("c", {"", "b"}), SymbolicPredicate("c", {"a"}), true, false},
      {SymbolicPredicate("c", {"A"}), SymbolicPredicate("c", {"\xc8"}), true, false},
      {SymbolicPredicate("c", {"a", "a"}), SymbolicPredicate("c", {"a", "a"}), false, true},
      {SymbolicPredicate("a", {"z"}), SymbolicPredicate("b", {"a"}), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
    const bool greater = !c.less && !c.equal;
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_EQ(c.b < c.a, greater);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.a <= c.b, !greater);
    EXPECT_EQ(c.a >= c.b, !c.less);
  }
}

// The list is a sequence, not a set: nothing is sorted, merged or dropped on the way into a
// predicate and out again.
TEST(SymbolListValue, KeepsOrderDuplicatesAndEmptyStrings) {
  SymbolList list;
  list.push_back("b");
  list.push_back("");
  list.push_back("b");
  list.push_back("a");
  const SymbolicPredicate predicate("s", list);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(predicate.getIncludedValues(), (SymbolList{"b", "", "b", "a"}));
  const std::vector<std::string> plain = {"x", "y"};
  const SymbolList fromVector(plain);
  EXPECT_EQ(fromVector.size(), 2u);
  EXPECT_EQ(fromVector[1], "y");
}

}  // namespace
}  // namespace zyk::iface::chconfigi
