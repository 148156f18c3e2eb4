// SPDX-License-Identifier: MIT
#include "chconfigi/range.h"

#include <gtest/gtest.h>

#include <climits>
#include <utility>

namespace zyk::iface::chconfigi {
namespace {

// Bounds are neither swapped nor clamped: 7 and 3 stay a reversed range, and the limits of int are
// stored as they are. A default range is 0..0.
TEST(Range, KeepsItsBoundsAsGiven) {
  const Range zero;
  EXPECT_EQ(zero.getLowerBound(), 0);
  EXPECT_EQ(zero.getUpperBound(), 0);
  const Range reversed(7, 3);
  EXPECT_EQ(reversed.getLowerBound(), 7);
  EXPECT_EQ(reversed.getUpperBound(), 3);
  const Range limits(INT_MIN, INT_MAX);
  EXPECT_EQ(limits.getLowerBound(), INT_MIN);
  EXPECT_EQ(limits.getUpperBound(), INT_MAX);
}

// A setter never adjusts the other bound, even when the result is reversed: the upper bound ends
// at INT_MIN, below the lower bound of -8.
TEST(Range, SettersChangeOnlyTheirBound) {
  Range range(1, 2);
  range.setLowerBound(-8);
  EXPECT_EQ(range.getLowerBound(), -8);
  EXPECT_EQ(range.getUpperBound(), 2);
  range.setUpperBound(INT_MIN);
  EXPECT_EQ(range.getLowerBound(), -8);
  EXPECT_EQ(range.getUpperBound(), INT_MIN);
}

// Each row is a pair (a, b) and whether a < b and whether a == b; every operator is checked both ways.
struct OrderCase {
  Range a;
  Range b;
  // At most one of the two flags is set in a row; neither set would mean that a is the greater
  // one.
  bool less;
  bool equal;
};

TEST(Range, OrdersLexicographicallyWithSignedBounds) {
  // The rows with INT_MIN and INT_MAX rule out ordering by the difference of the bounds, since
  // INT_MIN - INT_MAX overflows an int.
  const OrderCase cases[] = {
      {Range(-5, 0), Range(3, 0), true, false},  // signed lower bounds
      {Range(1, 9), Range(2, 0), true, false},   // the lower bound decides first
      {Range(1, 2), Range(1, 3), true, false},   // then the upper bound
      {Range(1, -2), Range(1, 3), true, false},  // signed upper bounds
      {Range(4, 4), Range(4, 4), false, true},   // equal
      {Range(7, 3), Range(7, 3), false, true},   // reversed bounds compare like any other
      {Range(INT_MIN, INT_MAX), Range(INT_MAX, INT_MIN), true, false},
      {Range(INT_MAX, INT_MIN), Range(INT_MAX, INT_MAX), true, false},
      {Range(INT_MIN, INT_MIN), Range(INT_MIN, INT_MIN), false, true},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
    EXPECT_EQ(c.a.lessThan(c.b), c.less);
    EXPECT_EQ(c.a.equals(c.b), c.equal);
    EXPECT_EQ(c.b.equals(c.a), c.equal);
    const bool greater = !c.less && !c.equal;
    EXPECT_EQ(c.b.lessThan(c.a), greater);
    EXPECT_EQ(c.a < c.b, c.less);
    EXPECT_EQ(c.b < c.a, greater);
    EXPECT_EQ(c.a > c.b, greater);
    EXPECT_EQ(c.b > c.a, c.less);
    EXPECT_EQ(c.a <= c.b, c.less || c.equal);
    EXPECT_EQ(c.b <= c.a, greater || c.equal);
    EXPECT_EQ(c.a >= c.b, greater || c.equal);
    EXPECT_EQ(c.b >= c.a, c.less || c.equal);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(Range, CopiesAreIndependent) {
  const Range source(1, 2);
  Range constructed(source);
  constructed.setUpperBound(99);
  // Starts at 5..5, so the lower bound of 1 at the end proves that the assignment took both
  // bounds, not just the one set afterwards.
  Range assigned(5, 5);
  assigned = source;
  assigned.setUpperBound(77);
  EXPECT_EQ(source.getUpperBound(), 2);
  EXPECT_EQ(constructed.getUpperBound(), 99);
  EXPECT_EQ(assigned.getLowerBound(), 1);
  EXPECT_EQ(assigned.getUpperBound(), 77);
}

// Copying and moving a range onto itself must both keep -4..6.
TEST(Range, SelfAssignmentChangesNothing) {
  Range range(-4, 6);
  Range& same = range;
  range = same;
  EXPECT_EQ(range, Range(-4, 6));
  range = std::move(same);
  EXPECT_EQ(range, Range(-4, 6));
}

// The bounds of a moved-from range are not read here; it is only copied, assigned to or destroyed.
TEST(Range, MovedFromRangeCanBeReassignedAndCopied) {
  Range source(3, 8);
  Range target(std::move(source));
  EXPECT_EQ(target, Range(3, 8));
  Range emptyCopy(source);  // copying a moved-from range gives another empty range
  source = Range(-1, -2);
  EXPECT_EQ(source, Range(-1, -2));
  emptyCopy = target;
  EXPECT_EQ(emptyCopy, Range(3, 8));

  Range assignedInto(0, 0);
  assignedInto = std::move(target);
  EXPECT_EQ(assignedInto, Range(3, 8));
  // The moved-from target takes 3..8 back by copy. Raising its lower bound to 100 then leaves the
  // other range at 3, so the two share nothing.
  target = assignedInto;
  target.setLowerBound(100);
  EXPECT_EQ(assignedInto.getLowerBound(), 3);
}

}  // namespace
}  // namespace zyk::iface::chconfigi
