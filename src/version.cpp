// SPDX-License-Identifier: MIT
#include "chconfigi/version.h"

namespace zyk::iface::chconfigi {

const char* LibraryVersion() { return CHCONFIGI_VERSION; }

}  // namespace zyk::iface::chconfigi
