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
  // Not virtual: RangeImpl is the only class a Range holds, and its shared count destroys it as
  // that class; releasing the objects of a long range list makes no virtual call for it.
  ~RangeImpl() = default;

  int32_t lowerBound = 0;
  int32_t upperBound = 0;
};

}  // namespace zyk::iface::chconfigi
