// SPDX-License-Identifier: MIT
// The client side of the tool: a connection to the server whose calls throw the runtime's CallError
// when they get no reply (the tool runs with IPC2_CALL_FAILURES=throw, see UseThrowingCalls), so
// that every call that does not get through is counted and says why: a lost connection, the call
// timeout, or the server's own reason.
//
//   UseThrowingCalls();
//   Connection connection;                       // throws ipc2::ConnectError when nobody answers
//   std::optional<ipc2::CallError> failure;
//   size_t sent = SendSession(connection, session, failure);
//   if (failure) { /* call sent + 1 did not get through; failure->GetReason() says why */ }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chconfigi/icontradictionconfiguration.h"
#include "ipc2/error.h"
#include "session.h"

namespace chconfigi_tool {

// Makes every call of this process that gets no reply throw CallError (IPC2_CALL_FAILURES=throw).
void UseThrowingCalls();

class Connection {
 public:
  // Connects to the endpoint in force for the component CHCONFIGI.
  Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  zyk::iface::chconfigi::IContradictionConfiguration& Service() { return *service_; }
  // False once the connection is lost; then LostReason says why.
  bool IsConnected() const;
  std::string LostReason() const;
  // Where the server is, for messages.
  std::string PeerName() const;
  // What the server's root reply said.
  std::string ServerInterfaceVersion() const;

 private:
  std::shared_ptr<zyk::iface::chconfigi::IContradictionConfiguration> service_;
};

// Opens a builder and makes the session's calls in order, then close unless the session ends with
// it, and releases the builder. Returns how many calls were answered; fewer than all when one did
// not get through (`failure` then says why; the rest are not sent). `progress`, when given, learns
// after each call how many were answered.
size_t SendSession(Connection& connection, const Session& session,
                   std::optional<zyk::proglibs::ipc2::CallError>& failure,
                   const std::function<void(size_t answered)>& progress = nullptr);

// "the server's interface version 1.0.1 differs from 1.0.0", or "" when they match.
std::string VersionMismatch(const std::string& serverVersion);

// Round trips of `count` openBuilder calls, in call order; stops early, with `failure`, at a call
// that does not get through.
std::vector<std::chrono::nanoseconds> TimeRoundTrips(Connection& connection, int count,
                                                     std::optional<zyk::proglibs::ipc2::CallError>& failure);

}  // namespace chconfigi_tool
