// SPDX-License-Identifier: MIT
#include "ipc2/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "endpoint.h"
#include "ipc2/error.h"
#include "trace/trace.h"

namespace zyk::proglibs::ipc2 {

namespace detail {

std::optional<std::string> GetEnvironment(const char* name) {
#if defined(_MSC_VER)
  char* value = nullptr;
  size_t length = 0;
  if (_dupenv_s(&value, &length, name) != 0 || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  free(value);
  return text;
#else
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
#endif
}

std::string Endpoint::Text() const {
  if (kind == Kind::Unix) {
    return "unix:" + path;
  }
  const bool ipv6 = host.find(':') != std::string::npos;
  return "tcp:" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> TryParseEndpoint(const std::string& text) {
  Endpoint endpoint;
  if (text.rfind("unix:", 0) == 0) {
    endpoint.kind = Endpoint::Kind::Unix;
    endpoint.path = text.substr(5);
    if (endpoint.path.empty()) {
      return std::nullopt;
    }
    return endpoint;
  }
  if (text.rfind("tcp:", 0) != 0) {
    return std::nullopt;
  }
  const std::string rest = text.substr(4);
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
    return std::nullopt;
  }
  std::string host = rest.substr(0, colon);
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  }
  const std::string portText = rest.substr(colon + 1);
  if (portText.size() > 5) {
    return std::nullopt;
  }
  unsigned long port = 0;
  for (char c : portText) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) {
    return std::nullopt;
  }
  endpoint.kind = Endpoint::Kind::Tcp;
  endpoint.host = host;
  endpoint.port = static_cast<uint16_t>(port);
  return endpoint;
}

uint16_t DefaultTcpPort(const std::string& component) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : component) {
    hash = (hash ^ c) * 16777619u;
  }
  return static_cast<uint16_t>(49152 + hash % 16384);
}

}  // namespace detail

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
  // A negative number is a number, just not an allowed one.
  const bool negative =
      text->size() > 1 && (*text)[0] == '-' &&
      std::all_of(text->begin() + 1, text->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (negative) {
    Warn(std::string(name) + "=" + *text + " is out of range (at least " + std::to_string(smallest) + "); using " +
         std::to_string(fallback));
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
    Warn(std::string(name) + "=" + *text + " is out of range (at least " + std::to_string(smallest) + "); using " +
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
