// SPDX-License-Identifier: MIT
#include "ipc2/settings.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/environment.h"
#include "ipc2/error.h"
#include "trace/trace.h"
#include "transport/endpoint.h"
#include "transport/pipes.h"

namespace zyk::proglibs::ipc2 {

namespace {

void Warn(const std::string& text) {
  dus_trc_log(__FILE__, __LINE__, "zyk::proglibs::ipc2::GetSettings", "IPC2", dus_trc_msg(text.c_str()));
}

// A whole non-negative decimal number from the environment, else the fallback (with a warning).
int64_t NumberFromEnvironment(const char* name, int64_t fallback, int64_t smallest) {
  const auto text = detail::GetEnvironment(name);
  if (!text || text->empty()) {
    return fallback;
  }
  int64_t value = 0;
  for (char c : *text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || value > (INT64_MAX - 9) / 10) {
      Warn(std::string(name) + "=\"" + *text + "\" is not a number; using " + std::to_string(fallback));
      return fallback;
    }
    value = value * 10 + (c - '0');
  }
  if (value < smallest) {
    Warn(std::string(name) + "=" + *text + " is below " + std::to_string(smallest) + "; using " +
         std::to_string(fallback));
    return fallback;
  }
  return value;
}

Settings SettingsFromEnvironment() {
  Settings settings;
  settings.maxFrameBytes = NumberFromEnvironment("IPC2_MAX_FRAME_BYTES", settings.maxFrameBytes, 64);
  settings.handshakeTimeoutMs = NumberFromEnvironment("IPC2_HANDSHAKE_TIMEOUT_MS", settings.handshakeTimeoutMs, 1);
  settings.maxConnections = NumberFromEnvironment("IPC2_MAX_CONNECTIONS", settings.maxConnections, 1);
  settings.callTimeoutMs = NumberFromEnvironment("IPC2_CALL_TIMEOUT_MS", settings.callTimeoutMs, 0);
  settings.allowRemote = detail::GetEnvironment("IPC2_ALLOW_REMOTE").value_or("") == "1";
  return settings;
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

Settings GetSettings() {
  SettingsState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.loaded) {
    state.settings = SettingsFromEnvironment();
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
      throw Error(variable + "=\"" + *text + "\" is not an endpoint (" + detail::kEndpointForms + ")");
    }
    return *text;
  }
#if defined(_WIN32)
  return "pipe:" + detail::DefaultPipeName(component);
#else
  return "unix:" + detail::DefaultRuntimeDir() + "/" + component + ".sock";
#endif
}

void SetEndpoint(const std::string& component, const std::string& endpoint) {
  if (!endpoint.empty() && !detail::TryParseEndpoint(endpoint)) {
    throw Error("cannot set the endpoint of " + component + ": \"" + endpoint + "\" is not an endpoint (" +
                detail::kEndpointForms + ")");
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
