// SPDX-License-Identifier: MIT
// ContradictionType: which kind of contradiction a builder call records. A variable may hold another
// number (one decoded from a peer is not range-tested); every operation accepts it.
#pragma once

#include <cstdint>

namespace zyk::iface::chconfigi {

enum ContradictionType : int32_t {
  CONTRADICTIONTYPE_NOT_AVAILABLE = 0,
  CONTRADICTIONTYPE_NOT_SUPPORTED = 1,
  CONTRADICTIONTYPE_VIOLATION = 2,
};

}  // namespace zyk::iface::chconfigi
