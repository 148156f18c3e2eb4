// SPDX-License-Identifier: MIT
// Runtime settings. Each is read from the environment when the runtime first needs it and can be
// changed from C++ before (or between) connections:
//
//   IPC2_ENDPOINT_<COMPONENT>    unix:PATH, pipe:NAME, tcp:HOST:PORT or tls:HOST:PORT for that component
//   IPC2_RUNTIME_DIR             folder of the default Unix sockets
//                                (else $XDG_RUNTIME_DIR/ipc2, else /tmp/ipc2-<uid>)
//   IPC2_MAX_FRAME_BYTES         largest frame accepted, 64 to 2^31 - 1 (default 64 MiB)
//   IPC2_HANDSHAKE_TIMEOUT_MS    time a peer has to complete the handshake, 1 to 2^31 - 1 (default 5000)
//   IPC2_MAX_CONNECTIONS         connections per server, 1 to 2^31 - 1 (default 10000); a server raises
//                                its process's soft descriptor limit as far as that needs (64 more) and
//                                the hard limit allows; when it cannot, a trace record says so, and the
//                                default is lowered to the limit less a quarter of it (at most 64)
//   IPC2_MAX_HANDSHAKES          connections one server lets shake hands (TLS and the runtime's
//                                handshake) at once, 1 to 2^31 - 1 (default 256; never more than half
//                                of the connections, the rest are kept for handshaken clients)
//   IPC2_MAX_HANDSHAKES_PER_ADDRESS  of those, from one TCP or TLS source address, 1 to 2^31 - 1
//                                (default 32)
//   IPC2_CALL_TIMEOUT_MS         time a call waits for its reply, 0 to 2^31 - 1, 0 = no limit (default 0);
//                                a call that times out closes its connection
//   IPC2_FRAME_TIMEOUT_MS        time a server gives a frame to arrive whole once its header is in,
//                                1 to 2^31 - 1 (default 30000)
//   IPC2_MAX_PENDING_BYTES       bytes one server holds in requests still arriving or being served,
//                                their decoded values included, 64 to 2^61 - 1 (default 512 MiB)
//   IPC2_MAX_DECODE_RATIO        a request may decode into this many times its size, plus 64 KiB,
//                                1 to 2^31 - 1 (default 16)
//   IPC2_MAX_CONNECTION_OBJECTS  objects (builders) one connection may hold on a server at once,
//                                1 to 2^31 - 1 (default 16384); past it a call that would make one
//                                gets no reply
//   IPC2_MAX_SERVER_OBJECTS      objects all connections of one server may hold at once,
//                                1 to 2^31 - 1 (default 262144)
//   IPC2_WORKER_STACK_BYTES      the stack of each thread that serves connections, where a server's
//                                implementation runs: from the runtime's own size (262144, 256 KiB;
//                                524288 in sanitizer builds), which is also the default, to 2^30;
//                                for an implementation that needs more. The threads are shared by
//                                the process's servers: the largest size any of them asked for applies
//   IPC2_CALL_FAILURES           what a call that gets no reply does: "return" (the default: Send yields
//                                an empty reply) or "throw" (Send throws CallError saying why)
//   IPC2_REVEAL_EXCEPTIONS       1 lets a server send the text of an exception its implementation threw to
//                                the client (default 0: the client learns only that the implementation failed)
//   IPC2_ALLOW_REMOTE            1 lets a server listen on a non-loopback TCP address (default 0)
//   IPC2_ALLOW_LOWER_INTEGRITY   Windows: 1 lets a pipe server take clients of its user that run at a
//                                lower integrity level than itself (default 0)
//   IPC2_TLS_CERT                tls: this side's certificate chain, PEM (a server needs one)
//   IPC2_TLS_KEY                 tls: the private key of that certificate, PEM, readable by its owner only
//   IPC2_TLS_CA                  tls: the certificates the peer's certificate must chain to, PEM
//   IPC2_TLS_PEER_NAME           tls: the name a client requires of the server's certificate
//                                (default: the host of the endpoint; an IPv6 zone id is left out)
//   IPC2_TLS_CRL                 tls: certificate revocation lists, PEM, one for every CA of the
//                                peer's chain (default: none, no revocation check)
//
// A variable that is not a whole decimal number, or lies below its range, or a text that is none of
// the values a setting knows, is reported through the trace facility and its default used; one
// above its range is reported and the largest allowed used. Values set from C++ are taken as they
// are: a frame limit over 2^31 - 1 acts as 2^31 - 1, a timeout too long for the clock means no
// limit, and a worker stack below the runtime's own size (0, the default, among them) acts as that
// size, which the runtime's own paths need, one above 2^30 as 2^30.
#pragma once

#include <cstdint>
#include <string>

#include "ipc2/budgets.h"
#include "ipc2/export.h"

namespace zyk::proglibs::ipc2 {

// What a call that waits for a reply does when none comes (a lost connection, a call timeout, a
// server that answered with no reply); read when a call fails, so it applies to open connections too.
enum class CallFailures {
  Return,  // the call yields an empty reply: the interface's behaviour
  Throw,   // the call throws CallError saying why
};

struct Settings {
  int64_t maxFrameBytes = int64_t{64} * 1024 * 1024;
  int64_t handshakeTimeoutMs = 5000;
  int64_t maxConnections = 10000;
  int64_t maxHandshakes = 256;
  int64_t maxHandshakesPerAddress = 32;
  int64_t callTimeoutMs = 0;
  int64_t frameTimeoutMs = 30000;
  int64_t maxPendingBytes = budgets::kDefaultPendingBytes;  // how the budgets fit: ipc2/budgets.h
  int64_t maxDecodeRatio = budgets::kDefaultDecodeRatio;
  int64_t maxConnectionObjects = 16384;
  int64_t maxServerObjects = 262144;
  // Bytes; 0 (or any size below the runtime's own) means the runtime's own size.
  int64_t workerStackBytes = 0;
  bool allowRemote = false;
  // tls: endpoints. File names of PEM files; both sides always verify the peer.
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsCa;
  std::string tlsPeerName;
  std::string tlsCrl;
  // Windows pipes: a server takes clients below its own integrity level.
  bool allowLowerIntegrity = false;
  CallFailures callFailures = CallFailures::Return;
  // A server's: the text of an implementation's exception goes to the client with its no-reply.
  bool revealExceptions = false;
};

// The settings in force (the environment's, unless changed with SetSettings).
IPC2_API Settings GetSettings();
IPC2_API void SetSettings(const Settings& settings);

// Endpoints: unix:PATH (a Unix domain socket, POSIX), pipe:NAME (the named pipe \\.\pipe\NAME,
// Windows), tcp:HOST:PORT or tls:HOST:PORT, where HOST is an IP address (IPv6 in brackets) or
// localhost (127.0.0.1); host names are not looked up.

// The endpoint of a component: an override set with SetEndpoint, else IPC2_ENDPOINT_<COMPONENT>,
// else the default: on POSIX the Unix socket <dir>/<COMPONENT>.sock, on Windows this user's named
// pipe pipe:ipc2-<SID>-<COMPONENT>. Never TCP unless asked for.
IPC2_API std::string ResolveEndpoint(const std::string& component);
// Overrides the endpoint of a component for this process; an empty text removes the override.
// Throws Error when the text is none of unix:PATH, pipe:NAME, tcp:HOST:PORT and tls:HOST:PORT.
IPC2_API void SetEndpoint(const std::string& component, const std::string& endpoint);
// The endpoint a registration of this process listens on for the component, with the port the
// system gave for "tcp:HOST:0"; "" when none does. For a server that asks for any free port and
// then tells its clients (or its own threads) where it is.
IPC2_API std::string ServedEndpoint(const std::string& component);

}  // namespace zyk::proglibs::ipc2
