// SPDX-License-Identifier: MIT
// The reference server: every builder a client opens records the calls made on it, and closing the
// builder hands the recorded session to a SessionLog.
//
//   auto log = std::make_shared<SessionLog>([](const std::string& line) { std::cout << line << '\n'; });
//   auto server = RecordingServer::Make(log);
//   server->Start();                     // registers with the runtime; throws ipc2::Error
//   log->WaitFor(1, deadline);           // until a client closed a builder
//   server->Stop();
//
// Builders are called on the runtime's threads; the log serialises its writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chconfigi/icontradictionconfiguration.h"
#include "session.h"

namespace chconfigi_tool {

class SessionLog {
 public:
  // `write` receives each closed session as one line of JSON (no line end); it may throw, which is
  // reported on standard error and does not stop the server.
  explicit SessionLog(std::function<void(const std::string&)> write);

  void Closed(const Session& session);
  // A builder released without close: its calls are not written.
  void Abandoned(size_t calls);
  // Bookkeeping of closed builders that the client still holds.
  void ClosedBuilderReleased();

  size_t ClosedCount();
  std::vector<Session> ClosedSessions();
  // Waits until `count` sessions are closed, `interrupted` gives true, or the deadline passes.
  // True when the sessions are there.
  bool WaitForSessions(size_t count, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& interrupted = nullptr);
  // Waits until the clients released every closed builder (they have their last reply), or the deadline.
  bool WaitForReleases(std::chrono::steady_clock::time_point deadline);

 private:
  std::function<void(const std::string&)> write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Session> closed_;
  size_t closedAndHeld_ = 0;
};

// A builder that records the calls made on it and hands each closed session to `log`; the builders
// of RecordingServer, and the proxy's record of what it forwarded.
std::shared_ptr<zyk::iface::chconfigi::IBuilder> MakeRecordingBuilder(std::shared_ptr<SessionLog> log);

class RecordingServer : public zyk::iface::chconfigi::IContradictionConfiguration,
                        public std::enable_shared_from_this<RecordingServer> {
 public:
  static std::shared_ptr<RecordingServer> Make(std::shared_ptr<SessionLog> log);

  std::shared_ptr<zyk::iface::chconfigi::IBuilder> openBuilder() override;
  void Start();
  void Stop();

 private:
  explicit RecordingServer(std::shared_ptr<SessionLog> log);
  std::shared_ptr<SessionLog> log_;
};

}  // namespace chconfigi_tool
