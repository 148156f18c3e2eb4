// SPDX-License-Identifier: MIT
// Whether the process is ending under the code that runs now. On Windows a DLL's static objects are
// destroyed after the system has ended every other thread of an exiting process, wherever each was:
// a lock one of them held stays held, and what it would have done never happens. Code that cleans up
// then may only leave what is left to the system, which closes every handle of the process.
#pragma once

namespace zyk::proglibs::ipc2::detail {

// True only on Windows, while the libraries are being unloaded because the process exits (not when a
// program unloads one of them itself).
bool ProcessIsEnding();

}  // namespace zyk::proglibs::ipc2::detail
