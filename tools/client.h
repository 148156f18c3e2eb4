// SPDX-License-Identifier: MIT
// The client side of the tool: a connection to the server whose state is watched, so that calls
// that cannot report a lost connection themselves (every builder call) are still counted honestly.
//
//   Connection connection;                       // throws ipc2::ConnectError when nobody answers
//   size_t sent = SendSession(connection, session);
//   if (sent < Normalise(session).operations.size()) { /* the connection was lost */ }
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "chconfigi/icontradictionconfiguration.h"
#include "ipc2/connectionhandler.h"
#include "session.h"

namespace chconfigi_tool {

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

 private:
  std::shared_ptr<std::weak_ptr<zyk::proglibs::ipc2::ConnectionHandler>> handler_;
  std::shared_ptr<zyk::iface::chconfigi::IContradictionConfiguration> service_;
};

// Opens a builder and makes the session's calls in order, then close unless the session ends with
// it. Returns how many calls were answered; fewer than all when the connection was lost.
size_t SendSession(Connection& connection, const Session& session);

// Round trips of `count` openBuilder calls, in call order; stops early on a lost connection.
std::vector<std::chrono::nanoseconds> TimeRoundTrips(Connection& connection, int count);

}  // namespace chconfigi_tool
