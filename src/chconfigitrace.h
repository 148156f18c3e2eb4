// SPDX-License-Identifier: MIT
// The binding's two trace records: the entry trace of an entry point and the fatal report of a
// condition the binding goes on after. `file` is the source file's base name ("chconfigistub"),
// `function` the qualified name ("zyk::iface::chconfigi::BuilderStub::Receive"), `line` the line of
// the call (pass __LINE__).
#pragma once

#include <string>

#include "chconfigiprotocol.h"
#include "trace/trace.h"

namespace zyk::iface::chconfigi::trace {

inline void EntryTrace(const char* file, int line, const char* function) {
  if (trace_enabled(2) == 0) {
    return;
  }
  dus_trc_log(file, line, function, kComponentName, dus_trc_msg(""));
}

// The text travels as the value of a literal "%s" format, so a '%' in it is never read as a format.
inline void FatalReport(const char* file, int line, const char* function, const std::string& message) {
  dus_sds_log(file, line, function, kComponentName, dus_sds_fatal(kFatalClass, kFatalCode, "%s", message.c_str()));
}

}  // namespace zyk::iface::chconfigi::trace
