// SPDX-License-Identifier: MIT
#include "ipc2/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/environment.h"
#include "environmentsettings.h"
#include "ipc2/error.h"
#include "trace/trace.h"
#include "transport/endpoint.h"

namespace zyk::proglibs::ipc2 {

namespace {

// Upper bounds of the numbers read from the environment. A stream holds at most 2^31 - 1 bytes;
// 2^31 - 1 ms is about 24.8 days; more connections than 2^20 exceed any descriptor limit.
constexpr int64_t kLargestFrameBytes = INT32_MAX;
constexpr int64_t kLongestTimeoutMs = INT32_MAX;
constexpr int64_t kMostConnections = int64_t{1} << 20;

void Warn(const std::string& text) {
  dus_trc_log(__FILE__, __LINE__, "zyk::proglibs::ipc2::GetSettings", "IPC2", dus_trc_msg(text.c_str()));
}

// A whole decimal number from the environment within [smallest, largest], else the fallback (with a
// warning that says why).
int64_t NumberFromEnvironment(const char* name, int64_t fallback, int64_t smallest, int64_t largest) {
  const auto text = detail::GetEnvironment(name);
  if (!text || text->empty()) {
    return fallback;
  }
  const std::string usingFallback = "; using " + std::to_string(fallback);
  // A negative number is a number, just not an allowed one.
  const bool negative = (*text)[0] == '-';
  const std::string digits = negative ? text->substr(1) : *text;
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  if (!allDigits) {
    Warn(std::string(name) + "=\"" + *text + "\" is not a number" + usingFallback);
    return fallback;
  }
  int64_t value = 0;
  bool tooLarge = false;
  for (char c : digits) {
    tooLarge = tooLarge || value > (INT64_MAX - 9) / 10;
    value = tooLarge ? value : value * 10 + (c - '0');
  }
  if ((negative && value > 0) || tooLarge || value < smallest || value > largest) {
    Warn(std::string(name) + "=" + *text + " is out of range (" + std::to_string(smallest) + " to " +
         std::to_string(largest) + ")" + usingFallback);
    return fallback;
  }
  return value;
}

struct SettingsState {
  std::mutex mutex;
  bool loaded = false;
  Settings settings;
  std::map<std::string, std::string> endpointOverrides;
};

// Leaked on purpose: usable from any static destructor.
SettingsState& State() {
  static auto* state = new SettingsState;
  return *state;
}

std::string EnvironmentName(const std::string& component) {
  std::string name = "IPC2_ENDPOINT_";
  for (unsigned char c : component) {
    name += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
  }
  return name;
}

}  // namespace

namespace detail {

Settings SettingsFromEnvironment() {
  Settings settings;
  settings.maxFrameBytes =
      NumberFromEnvironment("IPC2_MAX_FRAME_BYTES", settings.maxFrameBytes, 64, kLargestFrameBytes);
  settings.handshakeTimeoutMs =
      NumberFromEnvironment("IPC2_HANDSHAKE_TIMEOUT_MS", settings.handshakeTimeoutMs, 1, kLongestTimeoutMs);
  settings.maxConnections = NumberFromEnvironment("IPC2_MAX_CONNECTIONS", settings.maxConnections, 1, kMostConnections);
  settings.callTimeoutMs = NumberFromEnvironment("IPC2_CALL_TIMEOUT_MS", settings.callTimeoutMs, 0, kLongestTimeoutMs);
  settings.allowRemote = detail::GetEnvironment("IPC2_ALLOW_REMOTE").value_or("") == "1";
  return settings;
}

}  // namespace detail

Settings GetSettings() {
  SettingsState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.loaded) {
    state.settings = detail::SettingsFromEnvironment();
    state.loaded = true;
  }
  return state.settings;
}

void SetSettings(const Settings& settings) {
  SettingsState& state = State();
  std::lock_guard lock(state.mutex);
  state.settings = settings;
  state.loaded = true;
}

std::string ResolveEndpoint(const std::string& component) {
  {
    SettingsState& state = State();
    std::lock_guard lock(state.mutex);
    auto found = state.endpointOverrides.find(component);
    if (found != state.endpointOverrides.end()) {
      return found->second;
    }
  }
  const std::string variable = EnvironmentName(component);
  if (auto text = detail::GetEnvironment(variable.c_str()); text && !text->empty()) {
    if (!detail::TryParseEndpoint(*text)) {
      throw Error(variable + "=\"" + *text + "\" is neither unix:PATH nor tcp:HOST:PORT");
    }
    return *text;
  }
#if defined(_WIN32)
  return "tcp:127.0.0.1:" + std::to_string(detail::DefaultTcpPort(component));
#else
  return "unix:" + detail::DefaultRuntimeDir() + "/" + component + ".sock";
#endif
}

void SetEndpoint(const std::string& component, const std::string& endpoint) {
  if (!endpoint.empty() && !detail::TryParseEndpoint(endpoint)) {
    throw Error("endpoint \"" + endpoint + "\" for " + component + " is neither unix:PATH nor tcp:HOST:PORT");
  }
  SettingsState& state = State();
  std::lock_guard lock(state.mutex);
  if (endpoint.empty()) {
    state.endpointOverrides.erase(component);
  } else {
    state.endpointOverrides[component] = endpoint;
  }
}

}  // namespace zyk::proglibs::ipc2
