// SPDX-License-Identifier: MIT
// Trace records of the runtime (component "IPC2"): refused peers, broken frames, failed requests.
#pragma once

#include <string>

namespace zyk::proglibs::ipc2::detail {

void TraceEvent(const char* function, const std::string& text);

}  // namespace zyk::proglibs::ipc2::detail
