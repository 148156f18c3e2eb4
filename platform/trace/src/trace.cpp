// SPDX-License-Identifier: MIT
// The trace facility. Records are built in full and handed to the sink under one lock, so a sink
// never sees two records at once and sink replacement cannot race with a record in flight. Nothing
// here may throw across the C interface: every entry point catches and drops what it cannot handle.
#include "trace/trace.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace {

// What a handle from dus_trc_msg or dus_sds_fatal points at.
struct PendingRecord {
  int code1 = 0;
  int code2 = 0;
  std::string text;
};

std::atomic<int> currentLevel{0};
std::once_flag levelFromEnvironment;

void readLevelFromEnvironment() {
  std::call_once(levelFromEnvironment, [] {
    const char* text = std::getenv("DUS_TRACE_LEVEL");
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    long level = std::strtol(text, &end, 10);
    // A text that is not a plain number leaves the default; values outside int are clamped.
    if (end == nullptr || *end != '\0') return;
    if (level > 0x7fffffffL) level = 0x7fffffffL;
    if (level < -0x7fffffffL - 1) level = -0x7fffffffL - 1;
    currentLevel.store(static_cast<int>(level));
  });
}

// Renders "2024-05-01T12:34:56.789Z" without gmtime, which is not thread-safe.
std::string utcNow() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{now - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// Line ends and other control bytes inside a field would break the one-line-per-record form.
void appendEscaped(std::string& line, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c < 0x20 && c != '\t') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      line += escape;
    } else {
      line += static_cast<char>(c);
    }
  }
}

void writeToStandardError(const trace_record* record, void*) {
  std::string line = utcNow();
  line += record->fatal ? " FATAL " : " TRACE ";
  appendEscaped(line, record->component);
  line += ' ';
  appendEscaped(line, record->file);
  line += ':';
  line += std::to_string(record->line);
  line += ' ';
  appendEscaped(line, record->function);
  if (record->fatal) {
    line += " [" + std::to_string(record->code1) + '/' + std::to_string(record->code2) + ']';
  }
  line += ' ';
  appendEscaped(line, record->message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Recursive, so that a sink which itself traces (or replaces the sink) does not deadlock.
std::recursive_mutex& sinkLock() {
  static std::recursive_mutex lock;
  return lock;
}
trace_sink currentSink = &writeToStandardError;
void* currentContext = nullptr;

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

void deliver(int fatal, const char* file, int line, const char* function, const char* component,
             const PendingRecord* pending) {
  trace_record record{};
  record.fatal = fatal;
  record.code1 = pending != nullptr ? pending->code1 : 0;
  record.code2 = pending != nullptr ? pending->code2 : 0;
  record.file = orEmpty(file);
  record.line = line;
  record.function = orEmpty(function);
  record.component = orEmpty(component);
  record.message = pending != nullptr ? pending->text.c_str() : "";
  try {
    std::lock_guard<std::recursive_mutex> guard(sinkLock());
    currentSink(&record, currentContext);
  } catch (...) {
    // A failing sink loses this record, never the caller's operation.
  }
}

PendingRecord* makePending(int code1, int code2, std::string text) {
  PendingRecord* pending = new (std::nothrow) PendingRecord;
  if (pending == nullptr) return nullptr;
  pending->code1 = code1;
  pending->code2 = code2;
  pending->text = std::move(text);
  return pending;
}

std::string format(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return std::string("(unformattable message: ") + format + ")";
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

extern "C" {

int trace_enabled(int level) {
  readLevelFromEnvironment();
  return level <= currentLevel.load() ? 1 : 0;
}

void trace_set_level(int level) {
  // Read the environment first so that a later lazy read cannot override this setting.
  readLevelFromEnvironment();
  currentLevel.store(level);
}

void* dus_trc_msg(const char* text) {
  try {
    return makePending(0, 0, orEmpty(text));
  } catch (...) {
    return nullptr;
  }
}

int dus_trc_log(const char* file, int line, const char* function, const char* component, void* message) {
  PendingRecord* pending = static_cast<PendingRecord*>(message);
  deliver(0, file, line, function, component, pending);
  delete pending;
  return 0;
}

void* dus_sds_fatal(int code1, int code2, const char* formatText, ...) {
  try {
    std::string text;
    if (formatText != nullptr) {
      va_list args;
      va_start(args, formatText);
      try {
        text = format(formatText, args);
      } catch (...) {
        va_end(args);
        throw;
      }
      va_end(args);
    }
    return makePending(code1, code2, std::move(text));
  } catch (...) {
    return nullptr;
  }
}

int dus_sds_log(const char* file, int line, const char* function, const char* component, void* report) {
  // A null handle (the report could not be made) still leaves a record of where the fault was.
  PendingRecord* pending = static_cast<PendingRecord*>(report);
  deliver(1, file, line, function, component, pending);
  delete pending;
  return 0;
}

void trace_set_sink(trace_sink sink, void* context) {
  std::lock_guard<std::recursive_mutex> guard(sinkLock());
  currentSink = sink != nullptr ? sink : &writeToStandardError;
  currentContext = sink != nullptr ? context : nullptr;
}

}  // extern "C"
