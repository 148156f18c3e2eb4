// SPDX-License-Identifier: MIT
// Settings read from the environment: each variable's range, and what a value outside it, or a
// text that is no number, gives (the default, and a trace record that says which of the two).
#include "environmentsettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "trace/trace.h"

namespace ipc2 = zyk::proglibs::ipc2;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

void SetVariable(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

void ClearVariable(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// The messages of the trace records written while it lives.
class TraceMessages {
 public:
  TraceMessages() { trace_set_sink(&TraceMessages::Sink, this); }
  ~TraceMessages() { trace_set_sink(nullptr, nullptr); }
  TraceMessages(const TraceMessages&) = delete;
  TraceMessages& operator=(const TraceMessages&) = delete;
  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex_);
    return std::move(messages_);
  }

 private:
  static void Sink(const trace_record* record, void* context) {
    auto* self = static_cast<TraceMessages*>(context);
    std::lock_guard lock(self->mutex_);
    self->messages_.emplace_back(record->message);
  }
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

struct Row {
  const char* variable;
  int64_t ipc2::Settings::*field;
  const char* text;
  int64_t expected;
  const char* warning;  // a part of the one trace record expected, or "" for none
};

constexpr auto kFrame = &ipc2::Settings::maxFrameBytes;
constexpr auto kHandshake = &ipc2::Settings::handshakeTimeoutMs;
constexpr auto kConnections = &ipc2::Settings::maxConnections;
constexpr auto kCall = &ipc2::Settings::callTimeoutMs;

const Row kRows[] = {
    // Unset and empty variables give the defaults silently.
    {"IPC2_CALL_TIMEOUT_MS", kCall, nullptr, 0, ""},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "", 0, ""},
    {"IPC2_MAX_FRAME_BYTES", kFrame, nullptr, 64 * 1024 * 1024, ""},
    {"IPC2_HANDSHAKE_TIMEOUT_MS", kHandshake, nullptr, 5000, ""},
    {"IPC2_MAX_CONNECTIONS", kConnections, nullptr, 1024, ""},
    // The ends of each range are taken.
    {"IPC2_CALL_TIMEOUT_MS", kCall, "0", 0, ""},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "-0", 0, ""},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "250", 250, ""},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "2147483647", 2147483647, ""},
    {"IPC2_HANDSHAKE_TIMEOUT_MS", kHandshake, "1", 1, ""},
    {"IPC2_HANDSHAKE_TIMEOUT_MS", kHandshake, "2147483647", 2147483647, ""},
    {"IPC2_MAX_FRAME_BYTES", kFrame, "64", 64, ""},
    {"IPC2_MAX_FRAME_BYTES", kFrame, "2147483647", 2147483647, ""},
    {"IPC2_MAX_FRAME_BYTES", kFrame, "000000000000000000000000100", 100, ""},
    {"IPC2_MAX_CONNECTIONS", kConnections, "1", 1, ""},
    {"IPC2_MAX_CONNECTIONS", kConnections, "1048576", 1048576, ""},
    // Numbers outside the range, negative ones included, are out of range.
    {"IPC2_CALL_TIMEOUT_MS", kCall, "2147483648", 0,
     "IPC2_CALL_TIMEOUT_MS=2147483648 is out of range (0 to 2147483647); using 0"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "10000000000000", 0, "is out of range (0 to 2147483647)"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "99999999999999999999999999", 0, "is out of range (0 to 2147483647)"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "-5", 0, "IPC2_CALL_TIMEOUT_MS=-5 is out of range (0 to 2147483647); using 0"},
    {"IPC2_HANDSHAKE_TIMEOUT_MS", kHandshake, "0", 5000, "is out of range (1 to 2147483647); using 5000"},
    {"IPC2_HANDSHAKE_TIMEOUT_MS", kHandshake, "10000000000000", 5000, "is out of range (1 to 2147483647)"},
    {"IPC2_HANDSHAKE_TIMEOUT_MS", kHandshake, "-1", 5000, "is out of range (1 to 2147483647)"},
    {"IPC2_MAX_FRAME_BYTES", kFrame, "63", 64 * 1024 * 1024, "is out of range (64 to 2147483647)"},
    {"IPC2_MAX_FRAME_BYTES", kFrame, "4294967296", 64 * 1024 * 1024, "is out of range (64 to 2147483647)"},
    {"IPC2_MAX_CONNECTIONS", kConnections, "0", 1024, "is out of range (1 to 1048576); using 1024"},
    {"IPC2_MAX_CONNECTIONS", kConnections, "1048577", 1024, "is out of range (1 to 1048576)"},
    {"IPC2_MAX_CONNECTIONS", kConnections, "-1024", 1024, "is out of range (1 to 1048576)"},
    // Anything else is not a number.
    {"IPC2_CALL_TIMEOUT_MS", kCall, "12ms", 0, "IPC2_CALL_TIMEOUT_MS=\"12ms\" is not a number; using 0"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "-", 0, "is not a number"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "--5", 0, "is not a number"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "+5", 0, "is not a number"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, " 5", 0, "is not a number"},
    {"IPC2_CALL_TIMEOUT_MS", kCall, "1e3", 0, "is not a number"},
    {"IPC2_MAX_FRAME_BYTES", kFrame, "0x100", 64 * 1024 * 1024, "is not a number"},
};

const char* const kNumberVariables[] = {"IPC2_CALL_TIMEOUT_MS", "IPC2_MAX_FRAME_BYTES", "IPC2_HANDSHAKE_TIMEOUT_MS",
                                        "IPC2_MAX_CONNECTIONS"};

}  // namespace

TEST(SettingsFromEnvironment, EachNumberIsTakenWithinItsRangeAndReportedOtherwise) {
  const ipc2::Settings defaults;
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.variable) + "=" + (row.text ? row.text : "<unset>"));
    for (const char* name : kNumberVariables) ClearVariable(name);
    if (row.text != nullptr) SetVariable(row.variable, row.text);
    TraceMessages traces;
    const ipc2::Settings settings = ipc2::detail::SettingsFromEnvironment();
    EXPECT_EQ(settings.*row.field, row.expected);
    // The other numbers keep their defaults.
    for (auto field : {kFrame, kHandshake, kConnections, kCall}) {
      if (field != row.field) {
        EXPECT_EQ(settings.*field, defaults.*field);
      }
    }
    const std::vector<std::string> messages = traces.Taken();
    if (*row.warning == '\0') {
      EXPECT_THAT(messages, IsEmpty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_THAT(messages[0], HasSubstr(row.warning));
    }
  }
  for (const char* name : kNumberVariables) ClearVariable(name);
}
