// SPDX-License-Identifier: MIT
// The tool's commands. Each returns the process exit status: 0 done, 1 the server or the system
// failed (no server, lost connection, a call the server gave no reply, a server of another interface
// version, a session that could not be written), 2 bad input (a session file or an option). Every
// failure is one line on standard error starting with "chconfigi: ", with the server's reason when
// it gave one.
#pragma once

#include <cstdint>
#include <string>

namespace chconfigi_tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;

// The interface version of the library the tool runs with; the handshake checks the server's.
std::string InterfaceVersion();

// What an endpoint option takes, on every system alike (the man page, the completion and the README
// say the same; a test compares them).
inline constexpr const char* kEndpointForms =
    "unix:PATH (POSIX), pipe:NAME (Windows), tcp:HOST:PORT or tls:HOST:PORT, HOST an IP address or localhost";
// The endpoint that applies without an option.
inline constexpr const char* kDefaultEndpoint =
    "IPC2_ENDPOINT_CHCONFIGI applies, else the runtime's default: on POSIX the Unix socket "
    "<runtime folder>/CHCONFIGI.sock, on Windows this user's pipe pipe:ipc2-<SID>-CHCONFIGI";
// The settings the tool and its runtime read from the environment (the man page and the README
// describe each; a test compares them).
inline constexpr const char* kSettings[] = {"IPC2_ENDPOINT_CHCONFIGI",
                                            "IPC2_RUNTIME_DIR",
                                            "IPC2_MAX_FRAME_BYTES",
                                            "IPC2_HANDSHAKE_TIMEOUT_MS",
                                            "IPC2_MAX_CONNECTIONS",
                                            "IPC2_MAX_HANDSHAKES",
                                            "IPC2_MAX_HANDSHAKES_PER_ADDRESS",
                                            "IPC2_CALL_TIMEOUT_MS",
                                            "IPC2_FRAME_TIMEOUT_MS",
                                            "IPC2_MAX_PENDING_BYTES",
                                            "IPC2_MAX_DECODE_RATIO",
                                            "IPC2_CALL_FAILURES",
                                            "IPC2_REVEAL_EXCEPTIONS",
                                            "IPC2_MAX_CONNECTION_OBJECTS",
                                            "IPC2_MAX_SERVER_OBJECTS",
                                            "IPC2_WORKER_STACK_BYTES",
                                            "IPC2_ALLOW_REMOTE",
                                            "IPC2_ALLOW_LOWER_INTEGRITY",
                                            "IPC2_TLS_CERT",
                                            "IPC2_TLS_KEY",
                                            "IPC2_TLS_CA",
                                            "IPC2_TLS_PEER_NAME",
                                            "IPC2_TLS_CRL",
                                            "DUS_TRACE_LEVEL"};
// --timeout takes what the timeouts it replaces take.
inline constexpr int64_t kLargestTimeoutMs = 2147483647;
#if defined(_WIN32)
inline constexpr const char* kStopHint = "; stop with Ctrl+C or Ctrl+Break";
#else
inline constexpr const char* kStopHint = "; stop with Ctrl-C";
#endif

// The session bundled with the tool (tools/example-session.json).
extern const char* const kExampleSession;

// Applies --endpoint (empty: the runtime's default applies). Returns false after printing the error
// (with `json` also as a JSON object on standard output).
bool ApplyEndpoint(const std::string& endpoint, bool json = false);
// Prints a bad-input failure as every failure is printed; returns exit status 2.
int BadInput(const std::string& message, bool json);
// Applies --timeout: the handshake and every call wait at most `milliseconds` (0: the settings apply).
void ApplyTimeout(int64_t milliseconds);

struct ServeOptions {
  std::string outFile;  // empty: standard output
  bool once = false;
};

struct ClientOptions {
  bool json = false;        // one JSON document on standard output instead of the text, also on failure
  int64_t timeoutMs = 0;    // --timeout; 0: the runtime's settings apply
  bool anyVersion = false;  // --any-version: a server of another interface version is a note, not a failure
};

struct ProxyOptions {
  std::string listen;
  std::string upstream;
  std::string outFile;           // empty: standard output
  bool allowOtherUsers = false;  // --allow-other-users: a per-user upstream on tcp: or tls:
  bool anyVersion = false;
};

// serve and proxy stop with exit status 1 when a session cannot be written, and end with 1 when a
// session was not written (it passed the bound of what open sessions hold).
int Serve(const ServeOptions& options);
// `file` is a path or "-" for standard input; every session in it is sent, each on a builder of its own.
int Send(const std::string& file, const ClientOptions& options);
int Ping(const ClientOptions& options);
int Proxy(const ProxyOptions& options);
// With `server`, also connects and compares the server's interface version with the library's.
int Describe(bool json, bool server, bool anyVersion);
// `self` is how this tool was started (argv[0]); the client is this tool again, started directly,
// with --verbose when `verbose`.
int Demo(const std::string& self, bool verbose);

}  // namespace chconfigi_tool
