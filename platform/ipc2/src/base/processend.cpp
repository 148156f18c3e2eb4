// SPDX-License-Identifier: MIT
#include "base/processend.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace zyk::proglibs::ipc2::detail {

namespace {

#if defined(_WIN32)
// The loader's own answer, looked up (the SDK headers do not declare it) as the library loads, so
// that asking takes no lock a thread ended at exit might hold.
using ShutdownQuery = BOOLEAN(WINAPI*)();
const auto shutdownInProgress = reinterpret_cast<ShutdownQuery>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
#endif

}  // namespace

bool ProcessIsEnding() {
#if defined(_WIN32)
  return shutdownInProgress != nullptr && shutdownInProgress() != 0;
#else
  return false;
#endif
}

}  // namespace zyk::proglibs::ipc2::detail
