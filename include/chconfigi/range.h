// SPDX-License-Identifier: MIT
// Range: an integer range, a lower and an upper bound, both 32-bit signed. No relation between the
// bounds is enforced: Range(7, 3) keeps 7 and 3. Copies are independent; ordering is lexicographic
// on (lower, upper) with signed comparison.
//
//   Range r(-3, 12);
//   r.setUpperBound(20);
//   bool less = Range(1, 9) < Range(2, 0);   // true: the lower bound decides
#pragma once

#include <iosfwd>
#include <string>

#include "chconfigi/export.h"
#include "ipc2/pvalue.h"

namespace zyk::iface::chconfigi {

class RangeImpl;
namespace detail {
struct ValueAccess;
}  // namespace detail

class CHCONFIGI_API Range {
 public:
  Range();
  Range(int lowerBound, int upperBound);
  Range(const Range& other);
  Range(Range&& other) noexcept;
  Range& operator=(const Range& other);
  Range& operator=(Range&& other) noexcept;
  ~Range();

  int getLowerBound() const;
  int getUpperBound() const;
  void setLowerBound(int lowerBound);
  void setUpperBound(int upperBound);

  bool equals(const Range& other) const;
  bool lessThan(const Range& other) const;
  // "Range; lower_bound=-3; upper_bound=12"
  std::string toString() const;

 private:
  friend struct detail::ValueAccess;  // this library's marshallers read the held object in place
  zyk::proglibs::ipc2::PValue<RangeImpl> value_;
};

CHCONFIGI_API bool operator==(const Range& a, const Range& b);
CHCONFIGI_API bool operator!=(const Range& a, const Range& b);
CHCONFIGI_API bool operator<(const Range& a, const Range& b);
CHCONFIGI_API bool operator<=(const Range& a, const Range& b);
CHCONFIGI_API bool operator>(const Range& a, const Range& b);
CHCONFIGI_API bool operator>=(const Range& a, const Range& b);
CHCONFIGI_API std::ostream& operator<<(std::ostream& out, const Range& value);

}  // namespace zyk::iface::chconfigi
