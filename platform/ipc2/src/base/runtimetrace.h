// SPDX-License-Identifier: MIT
// Trace records of the runtime (component "IPC2"): refused peers, broken frames, failed requests.
#pragma once

#include <string>

namespace zyk::proglibs::ipc2::detail {

// Faults and refusals are written at level 0 (on by default); call logs at level 3.
constexpr int kFaultLevel = 0;
constexpr int kCallLogLevel = 3;

void TraceEvent(const char* file, int line, int level, const char* function, const std::string& text);

}  // namespace zyk::proglibs::ipc2::detail

// Writes a record that names the place of the call.
#define IPC2_TRACE(function, text)                                                                                    \
  ::zyk::proglibs::ipc2::detail::TraceEvent(__FILE__, __LINE__, ::zyk::proglibs::ipc2::detail::kFaultLevel, function, \
                                            text)
