// SPDX-License-Identifier: MIT
#include "base/processend.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace zyk::proglibs::ipc2::detail {

bool ProcessIsEnding() {
#if defined(_WIN32)
  // The loader's own answer; it has no declaration in the SDK headers, so it is looked up.
  using Query = BOOLEAN(WINAPI*)();
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return query != nullptr && query() != 0;
#else
  return false;
#endif
}

}  // namespace zyk::proglibs::ipc2::detail
