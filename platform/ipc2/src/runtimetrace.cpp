// SPDX-License-Identifier: MIT
#include "runtimetrace.h"

#include "trace/trace.h"

namespace zyk::proglibs::ipc2::detail {

void TraceEvent(const char* function, const std::string& text) {
  const std::string qualified = std::string("zyk::proglibs::ipc2::") + function;
  // Level 0: these records report faults and refusals, which are always worth writing.
  if (trace_enabled(0)) {
    dus_trc_log(__FILE__, __LINE__, qualified.c_str(), "IPC2", dus_trc_msg(text.c_str()));
  }
}

}  // namespace zyk::proglibs::ipc2::detail
