// SPDX-License-Identifier: MIT
// The tool's commands. Each returns the process exit status: 0 done, 1 the server or the system
// failed (no server, lost connection, a file that cannot be written), 2 bad input (a session file
// or an option). Every failure is one line on standard error starting with "chconfigi: ".
#pragma once

#include <cstdint>
#include <string>

namespace chconfigi_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;

// The interface version of the library the tool runs with; the handshake checks the server's.
std::string InterfaceVersion();

// What --endpoint takes, the runtime's default endpoint and how to stop serve, on this system.
#if defined(_WIN32)
inline constexpr const char* kEndpointForms = "pipe:NAME or tcp:HOST:PORT (tls: is not built for Windows)";
inline constexpr const char* kDefaultEndpoint = "this user's named pipe pipe:ipc2-<SID>-CHCONFIGI";
inline constexpr const char* kStopHint = "; stop with Ctrl+C or Ctrl+Break";
#else
inline constexpr const char* kEndpointForms = "unix:PATH, tcp:HOST:PORT or tls:HOST:PORT";
inline constexpr const char* kDefaultEndpoint = "the runtime's default Unix socket, <runtime folder>/CHCONFIGI.sock";
inline constexpr const char* kStopHint = "; stop with Ctrl-C";
#endif

// The session bundled with the tool (tools/example-session.json).
extern const char* const kExampleSession;

// Applies --endpoint (empty: the runtime's default applies). Returns false after printing the error.
bool ApplyEndpoint(const std::string& endpoint);
// Applies --timeout: the handshake and every call wait at most `milliseconds` (0: the settings apply).
void ApplyTimeout(int64_t milliseconds);

struct ServeOptions {
  std::string outFile;  // empty: standard output
  bool once = false;
};

struct ClientOptions {
  bool json = false;      // one JSON document on standard output instead of the text
  int64_t timeoutMs = 0;  // --timeout; 0: the runtime's settings apply
};

struct ProxyOptions {
  std::string listen;
  std::string upstream;
  std::string outFile;           // empty: standard output
  bool allowOtherUsers = false;  // --allow-other-users: a per-user upstream on tcp: or tls:
};

int Serve(const ServeOptions& options);
// `file` is a path or "-" for standard input.
int Send(const std::string& file, const ClientOptions& options);
int Ping(const ClientOptions& options);
int Proxy(const ProxyOptions& options);
// With `server`, also connects and compares the server's interface version with the library's.
int Describe(bool json, bool server);
// `self` is how this tool was started (argv[0]); the client is this tool again, started directly.
int Demo(const std::string& self);

}  // namespace chconfigi_tool
