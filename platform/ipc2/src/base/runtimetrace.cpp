// SPDX-License-Identifier: MIT
#include "base/runtimetrace.h"

#include <cstring>

#include "trace/trace.h"

namespace zyk::proglibs::ipc2::detail {

namespace {
// The file's own name, without the folders of the machine it was built on.
const char* BaseName(const char* path) {
  const char* base = path;
  // Both separators count on every platform: "src/base/a.cpp" gives "a.cpp", and a path without
  // any comes back whole.
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}
}  // namespace

void TraceEvent(const char* file, int line, int level, const char* function, const std::string& text) {
  // Tested first, so a disabled level costs no string building.
  if (!trace_enabled(level)) return;
  const std::string qualified = std::string("zyk::proglibs::ipc2::") + function;
  dus_trc_log(BaseName(file), line, qualified.c_str(), "IPC2", dus_trc_msg(text.c_str()));
}

void RepeatedFaultTrace::Write(const char* file, int line, const char* function, const std::string& text) {
  uint64_t leftOut = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Without written_, a first fault could be dropped when the clock's epoch lies less than an
    // interval back. With one second, faults at 0, 0.3, 0.6 and 1.2 s write the first and the
    // last, which reports 2 left out.
    if (written_ && now - last_ < interval_) {
      ++suppressed_;
      return;
    }
    written_ = true;
    last_ = now;
    leftOut = suppressed_;
    suppressed_ = 0;
  }
  // Written after unlocking, so other threads' faults don't wait on the trace output.
  TraceEvent(
      file, line, kFaultLevel, function,
      leftOut == 0 ? text : text + " (" + std::to_string(leftOut) + " more such records left out since the last)");
}

void RepeatedFaultTraces::Write(const std::string& kind, const char* file, int line, const char* function,
                                const std::string& text) {
  RepeatedFaultTrace* limiter = &others_;
  {
    std::lock_guard lock(mutex_);
    auto found = byKind_.find(kind);
    if (found != byKind_.end()) {
      // Stays valid after unlocking: entries are never erased, and each limiter has its own heap
      // allocation and mutex.
      limiter = found->second.get();
    } else if (byKind_.size() < kMostKinds) {
      limiter = byKind_.emplace(kind, std::make_unique<RepeatedFaultTrace>()).first->second.get();
    }
  }
  limiter->Write(file, line, function, text);
}

}  // namespace zyk::proglibs::ipc2::detail
