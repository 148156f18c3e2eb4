// SPDX-License-Identifier: MIT
// The tool's commands. Each returns the process exit status: 0 done, 1 the server or the system
// failed (no server, lost connection, a file that cannot be written), 2 bad input (a session file
// or an option). Every failure is one line on standard error starting with "chconfigi: ".
#pragma once

#include <string>

namespace chconfigi_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;

// The interface version this tool was built for; the handshake checks the server's against it.
inline constexpr const char* kInterfaceVersion = "1.0.0";

// What --endpoint takes, the runtime's default endpoint and how to stop serve, on this system.
#if defined(_WIN32)
inline constexpr const char* kEndpointForms = "pipe:NAME or tcp:HOST:PORT";
inline constexpr const char* kDefaultEndpoint = "this user's named pipe pipe:ipc2-<SID>-CHCONFIGI";
inline constexpr const char* kStopHint = "; stop with Ctrl+C or Ctrl+Break";
#else
inline constexpr const char* kEndpointForms = "unix:PATH or tcp:HOST:PORT";
inline constexpr const char* kDefaultEndpoint = "the runtime's default Unix socket, <runtime folder>/CHCONFIGI.sock";
inline constexpr const char* kStopHint = "; stop with Ctrl-C";
#endif

// The session bundled with the tool (tools/example-session.json).
extern const char* const kExampleSession;

// Applies --endpoint (empty: the runtime's default applies). Returns false after printing the error.
bool ApplyEndpoint(const std::string& endpoint);

struct ServeOptions {
  std::string outFile;  // empty: standard output
  bool once = false;
};

int Serve(const ServeOptions& options);
// `file` is a path or "-" for standard input.
int Send(const std::string& file);
int Ping();
// `self` is how this tool was started (argv[0]); the client is this tool again, started directly.
int Demo(const std::string& self);

}  // namespace chconfigi_tool
