// SPDX-License-Identifier: MIT
// The object a Range holds. Internal to the value types; not exported.
#pragma once

#include <cstdint>

namespace zyk::iface::chconfigi {

class RangeImpl {
 public:
  RangeImpl() = default;
  RangeImpl(int32_t lower, int32_t upper) : lowerBound(lower), upperBound(upper) {}
  RangeImpl(const RangeImpl&) = default;
  RangeImpl& operator=(const RangeImpl&) = default;
  // Virtual so that the holder destroys the object as its concrete class.
  virtual ~RangeImpl() = default;

  int32_t lowerBound = 0;
  int32_t upperBound = 0;
};

}  // namespace zyk::iface::chconfigi
