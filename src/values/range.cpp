// SPDX-License-Identifier: MIT
#include "chconfigi/range.h"

#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

#include "values/pooledvalue.h"
#include "values/rangeimpl.h"

namespace zyk::iface::chconfigi {

// Implements a pair of integer bounds as a value type, both 0 by default. The bounds live in one
// pooled RangeImpl, which copying duplicates and moving hands over. The comparison operators rest
// on equals and lessThan, and stream output on toString. A moved-from Range holds nothing, so it
// needs a new value before its bounds are read, set, compared or printed.
Range::Range() : value_(detail::MakePooled<RangeImpl, RangeImpl>()) {}

// One allocation: the object is made with its bounds rather than defaulted and then set.
Range::Range(int lowerBound, int upperBound)
    : value_(detail::MakePooled<RangeImpl, RangeImpl>(lowerBound, upperBound)) {}

Range::Range(const Range& other) = default;
Range::Range(Range&& other) noexcept = default;
Range& Range::operator=(const Range& other) = default;
Range& Range::operator=(Range&& other) noexcept = default;
Range::~Range() = default;

int Range::getLowerBound() const { return value_->lowerBound; }
int Range::getUpperBound() const { return value_->upperBound; }
// Neither setter looks at the other bound, so a lower bound above the upper one is stored as
// given.
void Range::setLowerBound(int lowerBound) { value_->lowerBound = lowerBound; }
void Range::setUpperBound(int upperBound) { value_->upperBound = upperBound; }

bool Range::equals(const Range& other) const {
  return value_->lowerBound == other.value_->lowerBound && value_->upperBound == other.value_->upperBound;
}

bool Range::lessThan(const Range& other) const {
  // The lower bound decides first, so 1..9 sorts before 2..3; the upper bound only breaks ties, so
  // 1..2 sorts before 1..9.
  if (value_->lowerBound != other.value_->lowerBound) return value_->lowerBound < other.value_->lowerBound;
  return value_->upperBound < other.value_->upperBound;
}

std::string Range::toString() const {
  std::ostringstream text;
  text << "Range"
       << "; lower_bound=" << value_->lowerBound << "; upper_bound=" << value_->upperBound;
  return text.str();
}

bool operator==(const Range& a, const Range& b) { return a.equals(b); }
bool operator!=(const Range& a, const Range& b) { return !(a == b); }
bool operator<(const Range& a, const Range& b) { return a.lessThan(b); }
bool operator<=(const Range& a, const Range& b) { return !(b < a); }
bool operator>(const Range& a, const Range& b) { return b < a; }
bool operator>=(const Range& a, const Range& b) { return !(a < b); }

std::ostream& operator<<(std::ostream& out, const Range& value) { return out << value.toString(); }

}  // namespace zyk::iface::chconfigi
