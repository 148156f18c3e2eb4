// SPDX-License-Identifier: MIT
// The client side of the tool: a connection to the server that counts the calls whose reply did
// not come, so that calls which cannot report it themselves (every builder call returns normally
// on a lost connection, a "no reply" or a call timeout) are still counted honestly.
//
//   Connection connection;                       // throws ipc2::ConnectError when nobody answers
//   size_t sent = SendSession(connection, session);
//   if (sent < Normalise(session).operations.size()) { /* a call had no reply */ }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chconfigi/icontradictionconfiguration.h"
#include "session.h"

namespace chconfigi_tool {

class WatchedConnection;

// Why a call got no reply.
enum class NoReply {
  kNone,      // every call so far got its reply
  kLost,      // the connection was lost
  kTimedOut,  // none within the call timeout, which closes the connection
  kRefused,   // the server answered that it has no reply (the connection stays up)
};

class Connection {
 public:
  // Connects to the endpoint in force for the component CHCONFIGI.
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  zyk::iface::chconfigi::IContradictionConfiguration& Service() { return *service_; }
  // False once the connection is lost.
  bool IsConnected() const;
  // Calls on this connection that got no reply so far, and why the last of them got none.
  size_t Unanswered() const;
  NoReply LastNoReply() const;
  // Where the server is, for messages.
  std::string PeerName() const;

 private:
  std::shared_ptr<std::shared_ptr<WatchedConnection>> watched_;
  std::shared_ptr<zyk::iface::chconfigi::IContradictionConfiguration> service_;
};

// Opens a builder and makes the session's calls in order, then close unless the session ends with
// it, and releases the builder. Returns how many calls were answered; fewer than all when one had no
// reply (the rest are not sent). `progress`, when given, learns after each call how many were answered.
size_t SendSession(Connection& connection, const Session& session,
                   const std::function<void(size_t answered)>& progress = nullptr);

// What a call without reply met, for a message: "the connection was lost", "no reply within
// 200 ms" or "no reply".
std::string NoReplyText(NoReply reason);

// The server's interface version, from the reports the library made while connecting: it reports
// a different one ("Server version differs from client version (1.0.1 != 1.0.0)"), else the
// server's is `own`.
std::string ServerVersion(const std::vector<std::string>& reports, const std::string& own);

// Round trips of `count` openBuilder calls, in call order; stops early on a call without reply.
std::vector<std::chrono::nanoseconds> TimeRoundTrips(Connection& connection, int count);

}  // namespace chconfigi_tool
