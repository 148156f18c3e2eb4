// SPDX-License-Identifier: MIT
// How many heap allocations each value operation makes: one per value object, none for moves, setters,
// sharing, kind tests and comparisons, and exactly the data's own for copies. The value objects come
// from the binding's block pool, so a block taken from the pool counts as one allocation, as a call
// of operator new does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "chconfigi/predicate.h"
#include "chconfigi/range.h"
#include "values/blockpool.h"

namespace {

// Replaces the global allocation operators to count heap use, then checks the exact cost of
// operations on ranges and predicates. Each test passes a lambda to allocationsDuring, which takes
// the difference of two allocationsSoFar readings; a reading adds this counter to the pool's count
// of blocks taken. Inputs are built outside the lambda, so that only the operation itself is
// measured.
std::atomic<long> allocations{0};

void* countedAllocation(std::size_t size) {
  // Relaxed order is enough, because no other data is published through the counter.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
// Does not go through countedAllocation, whose bad_alloc would end the program on leaving a
// noexcept function. Failure is reported as null instead.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size != 0 ? size : 1);
}
// The replaced operator new takes its memory from malloc, so every matching delete must give it
// back with free. Freeing null does nothing.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zyk::iface::chconfigi {
namespace {

long allocationsSoFar() { return allocations.load() + static_cast<long>(detail::BlockPool::ThreadBlocksTaken()); }

// Frees are not subtracted: an operation that makes one object and drops another still counts as
// 1. Temporaries made inside the lambda count too.
template <typename Operation>
long allocationsDuring(Operation&& operation) {
  const long before = allocationsSoFar();
  operation();
  return allocationsSoFar() - before;
}

// Longer than any small-string buffer, so that a string copy shows up as an allocation.
std::string longText(char c) { return std::string(40, c); }

// The vector copies its elements out of the braced list, so building it costs more than the three
// ranges it returns. Call it outside a measured lambda.
std::vector<Range> threeRanges() { return {Range(1, 2), Range(3, 4), Range(5, 6)}; }

// Guards the tests that expect 0, which would also pass if the replaced operators were not in use.
TEST(Allocations, CountingIsInEffect) {
  // A direct call, which the compiler may not elide as it may a new-expression.
  EXPECT_EQ(allocationsDuring([] { ::operator delete(::operator new(8)); }), 1);
}

TEST(Allocations, RangeCostsOneAllocationAndMovesAndSettersNone) {
  Range a;
  Range b(1, 2);
  EXPECT_EQ(allocationsDuring([&] {
              Range fresh;
              a = std::move(fresh);
            }),
            1);
  EXPECT_EQ(allocationsDuring([&] {
              Range fresh(3, 4);
              b = std::move(fresh);
            }),
            1);
  EXPECT_EQ(allocationsDuring([&] {
              Range copy(b);
              a = std::move(copy);
            }),
            1);
  // Copy assignment makes a new object for the target and does not overwrite the old one in place,
  // hence 1.
  EXPECT_EQ(allocationsDuring([&] { a = b; }), 1);
  EXPECT_EQ(allocationsDuring([&] {
              Range moved(std::move(a));
              a = std::move(moved);
            }),
            0);
  EXPECT_EQ(allocationsDuring([&] { a = std::move(b); }), 0);
  // The move above left b empty, and the comparisons below read its bounds, so it gets a new
  // object first.
  b = Range(9, 9);
  EXPECT_EQ(allocationsDuring([&] {
              a.setLowerBound(-1);
              a.setUpperBound(1);
            }),
            0);
  Range& self = a;
  // Assigning a range to itself must not make a copy; an ordinary copy assignment would count 1.
  EXPECT_EQ(allocationsDuring([&] { a = self; }), 0);
  bool results[3] = {};
  EXPECT_EQ(allocationsDuring([&] {
              results[0] = a == b;
              results[1] = a < b;
              results[2] = a.getLowerBound() == b.getUpperBound();
            }),
            0);
}

TEST(Allocations, PredicateConstructorsMakeOneAllocationForArgumentsMovedIn) {
  std::string name = longText('n');
  std::vector<Range> ranges = threeRanges();
  SymbolList symbols = {longText('a'), longText('b')};
  Predicate bare;
  NumericPredicate numeric;
  SymbolicPredicate symbolic;
  EXPECT_EQ(allocationsDuring([&] { bare = Predicate(std::move(name)); }), 1);
  // The measured call above moved the name away, so it is refilled here, outside the count.
  name = longText('n');
  // Moving the vector hands over its buffer with the three ranges in it, so the single allocation
  // is the predicate's own object.
  EXPECT_EQ(allocationsDuring([&] { numeric = NumericPredicate(std::move(name), std::move(ranges)); }), 1);
  name = longText('n');
  EXPECT_EQ(allocationsDuring([&] { symbolic = SymbolicPredicate(std::move(name), std::move(symbols)); }), 1);
  EXPECT_EQ(allocationsDuring([&] { bare = Predicate(); }), 1);
  EXPECT_EQ(allocationsDuring([&] { numeric = NumericPredicate(); }), 1);
  EXPECT_EQ(allocationsDuring([&] { symbolic = SymbolicPredicate(); }), 1);
}

TEST(Allocations, SettersWriteInPlace) {
  NumericPredicate numeric("n", threeRanges());
  SymbolicPredicate symbolic("s", {"x"});
  std::string name = longText('m');
  std::vector<Range> ranges = threeRanges();
  SymbolList symbols = {longText('a'), longText('b')};
  EXPECT_EQ(allocationsDuring([&] { numeric.setName(std::move(name)); }), 0);
  EXPECT_EQ(allocationsDuring([&] { numeric.setIncludedValues(std::move(ranges)); }), 0);
  EXPECT_EQ(allocationsDuring([&] { symbolic.setIncludedValues(std::move(symbols)); }), 0);
  // Zero allocations would also result from setters that did nothing, so the stored values are
  // checked as well.
  EXPECT_EQ(numeric.getName(), longText('m'));
  EXPECT_EQ(numeric.getIncludedValues().size(), 3u);
  EXPECT_EQ(symbolic.getIncludedValues().size(), 2u);
}

TEST(Allocations, MovesShareAndKindTestsNeverAllocate) {
  // The Predicate takes over the temporary's holder, so the object inside stays numeric and the
  // kind tests below can find it.
  Predicate general = NumericPredicate(longText('n'), threeRanges());
  NumericPredicate numeric(longText('n'), threeRanges());
  bool kinds[2] = {};
  EXPECT_EQ(allocationsDuring([&] {
              kinds[0] = general.instanceOf<NumericPredicate>();
              kinds[1] = general.instanceOf<SymbolicPredicate>();
            }),
            0);
  // A cast in place of share would copy the object, the name, the list buffer and three ranges: 6
  // allocations.
  EXPECT_EQ(allocationsDuring([&] { NumericPredicate shared = general.share<NumericPredicate>(); }), 0);
  EXPECT_EQ(allocationsDuring([&] {
              Predicate moved(std::move(general));
              general = std::move(moved);
            }),
            0);
  EXPECT_EQ(allocationsDuring([&] {
              NumericPredicate moved(std::move(numeric));
              numeric = std::move(moved);
            }),
            0);
  // Moves a numeric view into a Predicate, which drops its old object and takes the new one over
  // with its kind.
  EXPECT_EQ(allocationsDuring([&] { general = std::move(numeric); }), 0);
  EXPECT_TRUE(kinds[0]);
  EXPECT_TRUE(general.instanceOf<NumericPredicate>());
}

TEST(Allocations, ComparisonsCopyNothing) {
  const NumericPredicate a(longText('n'), threeRanges());
  const NumericPredicate b(longText('n'), threeRanges());
  const SymbolicPredicate c(longText('s'), {longText('a'), longText('b')});
  const SymbolicPredicate d(longText('s'), {longText('a'), longText('c')});
  bool results[6] = {};
  EXPECT_EQ(allocationsDuring([&] {
              results[0] = a == b;
              results[1] = a < b;
              results[2] = c == d;
              results[3] = c < d;
              // The casts pick the Predicate operators, which compare names only. That also allows
              // a numeric and a symbolic predicate to be compared.
              results[4] = static_cast<const Predicate&>(a) == static_cast<const Predicate&>(c);
              results[5] = static_cast<const Predicate&>(a) < static_cast<const Predicate&>(c);
            }),
            0);
  EXPECT_TRUE(results[0]);
  // The names and first symbols are equal, so the second symbols decide: forty times 'b' sorts
  // before forty times 'c'.
  EXPECT_TRUE(results[3]);
}

// A copy allocates the object once and then only what its data needs: the name, the list's buffer
// and, for ranges, each Range's own object.
TEST(Allocations, CopiesAllocateExactlyTheirData) {
  const Predicate numeric = NumericPredicate(longText('n'), threeRanges());
  const Predicate symbolic = SymbolicPredicate(longText('s'), {longText('a'), longText('b')});
  Predicate target;
  // One object, one name, one list buffer and three ranges make 6. The target starts out plain, so
  // this also covers an assignment that changes the kind.
  EXPECT_EQ(allocationsDuring([&] { target = numeric; }), 1 + 1 + 1 + 3);
  EXPECT_EQ(allocationsDuring([&] { NumericPredicate copy = numeric.cast<NumericPredicate>(); }), 1 + 1 + 1 + 3);
  // Here the list adds one string per symbol, each too long for a small-string buffer: 1 + 1 + 1 +
  // 2 = 5.
  EXPECT_EQ(allocationsDuring([&] { Predicate copy(symbolic); }), 1 + 1 + 1 + 2);
  EXPECT_EQ(allocationsDuring([&] { SymbolicPredicate copy = symbolic.cast<SymbolicPredicate>(); }), 1 + 1 + 1 + 2);
  const NumericPredicate typed = numeric.cast<NumericPredicate>();
  // The getter copies the list but not the predicate, so just the buffer and the three ranges
  // count.
  EXPECT_EQ(allocationsDuring([&] { std::vector<Range> ranges = typed.getIncludedValues(); }), 1 + 3);
  EXPECT_EQ(allocationsDuring([&] { std::string name = typed.getName(); }), 1);
  EXPECT_TRUE(target.instanceOf<NumericPredicate>());
}

}  // namespace
}  // namespace zyk::iface::chconfigi
