// SPDX-License-Identifier: MIT
#include "ipc2/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/environment.h"
#include "base/thread.h"
#include "ipc2/error.h"
#include "trace/trace.h"
#include "transport/endpoint.h"
#include "transport/pipes.h"

namespace zyk::proglibs::ipc2 {

namespace {

// Each record carries this one source position and the name GetSettings, whichever check failed,
// so the text itself has to name the variable.
void Warn(const std::string& text) {
  dus_trc_log(__FILE__, __LINE__, "zyk::proglibs::ipc2::GetSettings", "IPC2", dus_trc_msg(text.c_str()));
}

// A whole decimal number from the environment, else the fallback (with a warning). Below `smallest`
// it is the fallback too; above `largest` it is `largest`, however many digits it has.
int64_t NumberFromEnvironment(const char* name, int64_t fallback, int64_t smallest, int64_t largest) {
  // Unset and empty are treated alike: both give the fallback without a warning.
  const auto text = detail::GetEnvironment(name);
  if (!text || text->empty()) {
    return fallback;
  }
  // Only a leading minus is split off; "+5", "1.5" or " 5" fail the digit test below and give the
  // fallback.
  const bool negative = text->front() == '-';
  const std::string digits = text->substr(negative ? 1 : 0);
  // The empty test catches a lone "-", since all_of is true for an empty range. The cast matters
  // because isdigit is undefined for a negative char.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    Warn(std::string(name) + "=\"" + *text + "\" is not a number; using " + std::to_string(fallback));
    return fallback;
  }
  // Saturates far beyond any setting's range instead of overflowing.
  constexpr int64_t kSaturated = INT64_MAX / 100;
  int64_t magnitude = 0;
  for (char c : digits) {
    // The cap applies after each digit, so a step computes at most kSaturated * 10 + 9, about a
    // tenth of INT64_MAX, and a longer run of digits stays at the cap.
    magnitude = std::min(kSaturated, magnitude * 10 + (c - '0'));
  }
  const int64_t value = negative ? -magnitude : magnitude;
  // Too small a value does not become `smallest`: IPC2_MAX_FRAME_BYTES=10 gives the default frame
  // size, not 64.
  if (value < smallest) {
    Warn(std::string(name) + "=" + *text + " is out of range (at least " + std::to_string(smallest) + "); using " +
         std::to_string(fallback));
    return fallback;
  }
  if (value > largest) {
    Warn(std::string(name) + "=" + *text + " is above " + std::to_string(largest) + "; using " +
         std::to_string(largest));
    return largest;
  }
  return value;
}

// The match is exact, case included: "Throw" warns and gives Return.
CallFailures CallFailuresFromEnvironment() {
  const std::string text = detail::GetEnvironment("IPC2_CALL_FAILURES").value_or("");
  if (text.empty() || text == "return") {
    return CallFailures::Return;
  }
  if (text == "throw") {
    return CallFailures::Throw;
  }
  Warn("IPC2_CALL_FAILURES=\"" + text + "\" is neither return nor throw; using return");
  return CallFailures::Return;
}

bool RevealExceptionsFromEnvironment() {
  const std::string text = detail::GetEnvironment("IPC2_REVEAL_EXCEPTIONS").value_or("");
  // Only "1" turns this on; a value such as "true" warns and leaves exception texts hidden.
  if (text.empty() || text == "0" || text == "1") {
    return text == "1";
  }
  Warn("IPC2_REVEAL_EXCEPTIONS=\"" + text + "\" is neither 0 nor 1; using 0");
  return false;
}

Settings SettingsFromEnvironment() {
  // The members' own defaults serve as fallbacks below, so an unset variable leaves its member as
  // constructed.
  Settings settings;
  // Frames are byte streams of 32-bit sizes, and a deadline of now plus a timeout must fit the clock.
  constexpr int64_t kLargest = INT32_MAX;
  settings.maxFrameBytes = NumberFromEnvironment("IPC2_MAX_FRAME_BYTES", settings.maxFrameBytes, 64, kLargest);
  settings.handshakeTimeoutMs =
      NumberFromEnvironment("IPC2_HANDSHAKE_TIMEOUT_MS", settings.handshakeTimeoutMs, 1, kLargest);
  settings.maxConnections = NumberFromEnvironment("IPC2_MAX_CONNECTIONS", settings.maxConnections, 1, kLargest);
  settings.maxHandshakes = NumberFromEnvironment("IPC2_MAX_HANDSHAKES", settings.maxHandshakes, 1, kLargest);
  settings.maxHandshakesPerAddress =
      NumberFromEnvironment("IPC2_MAX_HANDSHAKES_PER_ADDRESS", settings.maxHandshakesPerAddress, 1, kLargest);
  // Zero is accepted here, while the handshake and frame timeouts start at 1.
  settings.callTimeoutMs = NumberFromEnvironment("IPC2_CALL_TIMEOUT_MS", settings.callTimeoutMs, 0, kLargest);
  settings.frameTimeoutMs = NumberFromEnvironment("IPC2_FRAME_TIMEOUT_MS", settings.frameTimeoutMs, 1, kLargest);
  // A budget is a count of bytes in memory; a ratio times a frame's size stays far from overflow.
  settings.maxPendingBytes = NumberFromEnvironment("IPC2_MAX_PENDING_BYTES", settings.maxPendingBytes,
                                                   budgets::kLeastPendingBytes, INT64_MAX / 4);
  settings.maxDecodeRatio = NumberFromEnvironment("IPC2_MAX_DECODE_RATIO", settings.maxDecodeRatio, 1, kLargest);
  settings.maxConnectionObjects =
      NumberFromEnvironment("IPC2_MAX_CONNECTION_OBJECTS", settings.maxConnectionObjects, 1, kLargest);
  settings.maxServerObjects = NumberFromEnvironment("IPC2_MAX_SERVER_OBJECTS", settings.maxServerObjects, 1, kLargest);
  // Unset, it stays 0 (the runtime's own size); below that size a worker would overflow on the
  // runtime's own paths.
  if (!detail::GetEnvironment("IPC2_WORKER_STACK_BYTES").value_or("").empty()) {
    // The runtime's size is both fallback and lower bound, so once the variable is non-empty, a
    // bad or too small value gives that size and not 0.
    const auto ownStack = static_cast<int64_t>(detail::kWorkerStackBytes);
    settings.workerStackBytes = NumberFromEnvironment("IPC2_WORKER_STACK_BYTES", ownStack, ownStack, int64_t{1} << 30);
  }
  // Anything but exactly "1" means off, here and for IPC2_ALLOW_LOWER_INTEGRITY, and no warning is
  // written.
  settings.allowRemote = detail::GetEnvironment("IPC2_ALLOW_REMOTE").value_or("") == "1";
  settings.tlsCert = detail::GetEnvironment("IPC2_TLS_CERT").value_or("");
  settings.tlsKey = detail::GetEnvironment("IPC2_TLS_KEY").value_or("");
  settings.tlsCa = detail::GetEnvironment("IPC2_TLS_CA").value_or("");
  settings.tlsPeerName = detail::GetEnvironment("IPC2_TLS_PEER_NAME").value_or("");
  settings.tlsCrl = detail::GetEnvironment("IPC2_TLS_CRL").value_or("");
  settings.allowLowerIntegrity = detail::GetEnvironment("IPC2_ALLOW_LOWER_INTEGRITY").value_or("") == "1";
  settings.callFailures = CallFailuresFromEnvironment();
  settings.revealExceptions = RevealExceptionsFromEnvironment();
  return settings;
}

// The mutex guards all the other members. `loaded` speaks for `settings` only; the endpoint
// overrides are kept apart from it, and SetSettings leaves them alone.
struct SettingsState {
  std::mutex mutex;
  bool loaded = false;
  Settings settings;
  std::map<std::string, std::string> endpointOverrides;
};

// Leaked on purpose: usable from any static destructor.
SettingsState& State() {
  // The language makes this initialization happen once even when threads race to it.
  static auto* state = new SettingsState;
  return *state;
}

// For example, "my-app.v2" gives IPC2_ENDPOINT_MY_APP_V2. Distinct components can share a
// variable: "a-b" and "a_b" both read IPC2_ENDPOINT_A_B.
std::string EnvironmentName(const std::string& component) {
  std::string name = "IPC2_ENDPOINT_";
  for (unsigned char c : component) {
    name += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
  }
  return name;
}

}  // namespace

// The environment is read on the first call only, and later changes to it go unseen. The caller
// gets a copy, so altering it affects nobody until it is passed to SetSettings.
Settings GetSettings() {
  SettingsState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.loaded) {
    // This runs with the mutex held, so that concurrent first callers wait for one load. The mutex
    // is not recursive: nothing called from here may call GetSettings or SetSettings.
    state.settings = SettingsFromEnvironment();
    state.loaded = true;
  }
  return state.settings;
}

// Replaces the whole set without range checks; to change one field, start from GetSettings.
void SetSettings(const Settings& settings) {
  SettingsState& state = State();
  std::lock_guard lock(state.mutex);
  state.settings = settings;
  // If this comes before the first GetSettings, the environment's settings are never loaded.
  state.loaded = true;
}

// An override from SetEndpoint wins over the environment variable, which wins over the platform's
// default. Unlike the settings, the variable is read anew on each call that finds no override.
std::string ResolveEndpoint(const std::string& component) {
  {
    SettingsState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.endpointOverrides.find(component);
    if (found != state.endpointOverrides.end()) {
      // The string is copied out before the lock is released, so a later SetEndpoint cannot change
      // it under the caller.
      return found->second;
    }
  }
  const std::string variable = EnvironmentName(component);
  if (auto text = detail::GetEnvironment(variable.c_str()); text && !text->empty()) {
    // A malformed endpoint throws instead of falling back to the default as a malformed number
    // does. Overrides need no such check here, as SetEndpoint parsed them.
    if (!detail::TryParseEndpoint(*text)) {
      throw Error(variable + "=\"" + *text + "\" is not an endpoint (" + detail::kEndpointForms + ")");
    }
    return *text;
  }
#if defined(_WIN32)
  return "pipe:" + detail::DefaultPipeName(component);
#else
  // IsDefaultSocket in the Asio transport recognizes this shape, a .sock file directly in the
  // runtime folder, to decide on the folder checks; change both together.
  return "unix:" + detail::DefaultRuntimeDir() + "/" + component + ".sock";
#endif
}

void SetEndpoint(const std::string& component, const std::string& endpoint) {
  // Checked before anything is stored, so a rejected endpoint leaves the earlier override in
  // force.
  if (!endpoint.empty() && !detail::TryParseEndpoint(endpoint)) {
    throw Error("cannot set the endpoint of " + component + ": \"" + endpoint + "\" is not an endpoint (" +
                detail::kEndpointForms + ")");
  }
  SettingsState& state = State();
  std::lock_guard lock(state.mutex);
  // An empty endpoint brings back the environment variable or default; with no override set, erase
  // does nothing.
  if (endpoint.empty()) {
    state.endpointOverrides.erase(component);
  } else {
    state.endpointOverrides[component] = endpoint;
  }
}

}  // namespace zyk::proglibs::ipc2
