// SPDX-License-Identifier: MIT
#include "tracesink.h"

#include <iostream>
#include <string_view>

#include "trace/trace.h"

namespace chconfigi_tool {
namespace {

// Record texts may be null, which neither std::string nor a stream accepts.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// Target of the innermost live CopyOnThisThread, or null; being per thread, it needs no lock.
thread_local std::vector<std::string>* copiesOfThisThread = nullptr;

extern "C" void Forward(const trace_record* record, void* context) {
  auto* sink = static_cast<TraceSink*>(context);
  std::string message = Text(record->message);
  // One record, one line, whatever the message holds.
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Fatal records are handled before the verbosity check, so they are reported in either mode.
  if (record->fatal) {
    sink->Fatal(message);
    return;
  }
  if (!sink->Verbose()) {
    if (std::string_view(Text(record->function)) == "zyk::proglibs::ipc2::GetSettings") {
      std::cerr << "chconfigi: " << message << std::endl;
    }
    return;
  }
  std::cerr << "trace: " << Text(record->component) << " " << Text(record->function) << " (" << Text(record->file)
            << ":" << record->line << ")" << (message.empty() ? "" : " ") << message << std::endl;
}

}  // namespace

TraceSink& TraceSink::Instance() {
  static TraceSink sink;
  return sink;
}

void TraceSink::Install() { trace_set_sink(Forward, this); }

// Affects later reports only: those already pending stay held until TakePending or DropPending.
void TraceSink::SetImmediate(bool immediate) {
  std::lock_guard lock(mutex_);
  immediate_ = immediate;
}

std::vector<std::string> TraceSink::TakePending() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> taken;
  // Swapping under the lock empties the list in the same step, so no report is taken twice or lost
  // between reading and clearing.
  taken.swap(pending_);
  return taken;
}

void TraceSink::DropPending() { TakePending(); }

// Remembering the previous target lets copies nest; they must end in reverse order, on the thread
// that made them.
TraceSink::CopyOnThisThread::CopyOnThisThread(std::vector<std::string>& reports) : previous_(copiesOfThisThread) {
  copiesOfThisThread = &reports;
}

TraceSink::CopyOnThisThread::~CopyOnThisThread() { copiesOfThisThread = previous_; }

void TraceSink::Fatal(const std::string& message) {
  // The copy is an addition: the report is still printed or held below. With nested copies only
  // the innermost vector receives it.
  if (copiesOfThisThread != nullptr) copiesOfThisThread->push_back(message);
  std::lock_guard lock(mutex_);
  if (immediate_) {
    std::cerr << "chconfigi: " << message << std::endl;
  } else {
    pending_.push_back(message);
  }
}

}  // namespace chconfigi_tool
