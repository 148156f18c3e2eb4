// SPDX-License-Identifier: MIT
// Trace records of the runtime (component "IPC2"): refused peers, broken frames, failed requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zyk::proglibs::ipc2::detail {

// Faults and refusals are written at level 0 (on by default); call logs at level 3.
constexpr int kFaultLevel = 0;
constexpr int kCallLogLevel = 3;

void TraceEvent(const char* file, int line, int level, const char* function, const std::string& text);

// The records of a fault that may repeat many times a second (accept failing while descriptors are
// exhausted, a full server refusing a flood of connects): the first is written, then at most one
// per interval, which says how many were left out since the one before.
class RepeatedFaultTrace {
 public:
  explicit RepeatedFaultTrace(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
      : interval_(interval) {}
  void Write(const char* file, int line, const char* function, const std::string& text);

 private:
  std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
  uint64_t suppressed_ = 0;
};

// Records of many kinds, each kind thinned as RepeatedFaultTrace does: a flood of one kind (stalled
// handshakes timing out) writes a record a second while records of other kinds still appear. Kinds
// past the first kMostKinds share one limiter, so that kinds a peer can choose bound its memory.
class RepeatedFaultTraces {
 public:
  void Write(const std::string& kind, const char* file, int line, const char* function, const std::string& text);

 private:
  static constexpr size_t kMostKinds = 64;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<RepeatedFaultTrace>> byKind_;
  RepeatedFaultTrace others_;
};

}  // namespace zyk::proglibs::ipc2::detail

// Writes a record that names the place of the call; IPC2_TRACE_REPEATED through a RepeatedFaultTrace,
// IPC2_TRACE_OF_KIND through RepeatedFaultTraces under `kind`.
#define IPC2_TRACE(function, text)                                                                                    \
  ::zyk::proglibs::ipc2::detail::TraceEvent(__FILE__, __LINE__, ::zyk::proglibs::ipc2::detail::kFaultLevel, function, \
                                            text)
#define IPC2_TRACE_REPEATED(limiter, function, text) (limiter).Write(__FILE__, __LINE__, function, text)
#define IPC2_TRACE_OF_KIND(limiters, kind, function, text) (limiters).Write(kind, __FILE__, __LINE__, function, text)
