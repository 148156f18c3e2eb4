// SPDX-License-Identifier: MIT
// Captures the trace records written while a TraceCapture lives (entry traces and fatal reports),
// for tests of the binding and of the whole stack. One capture at a time: it takes the process's sink.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "trace/trace.h"

namespace testsupport {

struct TraceRecord {
  bool fatal;
  int code1, code2;
  std::string file;
  int line;
  std::string function, component, message;
};

// Captures every trace record while it lives.
class TraceCapture {
 public:
  TraceCapture() { trace_set_sink(&TraceCapture::Sink, this); }
  ~TraceCapture() { trace_set_sink(nullptr, nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<TraceRecord> Fatals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TraceRecord> fatals;
    for (const auto& record : records_)
      if (record.fatal) fatals.push_back(record);
    return fatals;
  }
  std::vector<TraceRecord> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // The fatal reports as "COMPONENT code2 function: message" lines, for comparing whole lists.
  std::vector<std::string> FatalLines() const {
    std::vector<std::string> lines;
    for (const auto& record : Fatals())
      lines.push_back(record.component + " " + std::to_string(record.code2) + " " + record.function + ": " +
                      record.message);
    return lines;
  }

 private:
  static void Sink(const trace_record* record, void* context) {
    auto* self = static_cast<TraceCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->records_.push_back({record->fatal != 0, record->code1, record->code2, record->file, record->line,
                              record->function, record->component, record->message});
  }
  mutable std::mutex mutex_;
  std::vector<TraceRecord> records_;
};

}  // namespace testsupport
