// SPDX-License-Identifier: MIT
// The runtime's exceptions. Everything the runtime throws derives from Error, and every message says
// what failed and where (endpoint, object id, byte counts).
#pragma once

#include <stdexcept>
#include <string>

#include "ipc2/export.h"

namespace zyk::proglibs::ipc2 {

class IPC2_API Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what);
  ~Error() override;
};

// No connection could be made: nobody listens, the server refused, the handshake failed.
// Example message: "no server at unix:/run/user/1000/ipc2/CHCONFIGI.sock".
class IPC2_API ConnectError : public Error {
 public:
  explicit ConnectError(const std::string& what);
  ~ConnectError() override;
};

// A read past the end of a stream, a write past its capacity, a negative size.
class IPC2_API StreamError : public Error {
 public:
  explicit StreamError(const std::string& what);
  ~StreamError() override;
};

// A peer broke the framing or handshake rules, or a registration could not be made.
class IPC2_API ProtocolError : public Error {
 public:
  explicit ProtocolError(const std::string& what);
  ~ProtocolError() override;
};

// A call got no reply. Thrown by ConnectionHandler::Call always, and by Send (so by every call of a
// binding's proxies) when IPC2_CALL_FAILURES is "throw". The message is one line that says why:
//   "the connection to unix:/run/user/1000/ipc2/CHCONFIGI.sock was lost: the server closed the connection"
//   "no reply from tcp:127.0.0.1:4000 within 200 ms (IPC2_CALL_TIMEOUT_MS); the connection is closed"
//   "unix:/tmp/s.sock gave no reply: the implementation failed"
//   "request of 5220 bytes exceeds the largest frame of 1000 bytes that unix:/tmp/s.sock accepts; it was not sent"
// GetCause, GetEndpoint and GetReason give its parts, for a program that words it its own way.
class IPC2_API CallError : public Error {
 public:
  enum class Cause {
    ConnectionLost,  // before or during the call; the reason is why the connection ended
    TimedOut,        // IPC2_CALL_TIMEOUT_MS passed, which closed the connection
    NoReply,         // the server answered with no reply; the reason is its own, "" when it gave none
    NotSent,         // over the largest frame the server accepts; the connection stays
  };
  // A call without reply for a reason that fits none of the others (cause NoReply, no endpoint).
  explicit CallError(const std::string& what);
  CallError(Cause cause, const std::string& endpoint, const std::string& reason, const std::string& what);
  ~CallError() override;

  Cause GetCause() const;
  // The peer of the call: "unix:/path", "tcp:127.0.0.1:4000".
  const std::string& GetEndpoint() const;
  // Why, without the endpoint: "the server closed the connection", "the implementation failed".
  const std::string& GetReason() const;

 private:
  Cause cause_;
  std::string endpoint_;
  std::string reason_;
};

}  // namespace zyk::proglibs::ipc2
