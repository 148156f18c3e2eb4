// SPDX-License-Identifier: MIT
// The reference server: every builder a client opens records the calls made on it, and closing the
// builder hands the recorded session to a SessionLog, which writes it as one line.
//
//   auto log = std::make_shared<SessionLog>([](const std::string& line) { std::cout << line << '\n'; });
//   auto server = RecordingServer::Make(log);
//   server->Start();                              // registers with the runtime; throws ipc2::Error
//   log->WaitForSessions(1, deadline);            // until a client closed a builder
//   server->Stop();
//
// Builders are called on the runtime's threads; the log serialises its writes. Memory stays
// bounded however long a server runs: a written session is not kept (the log counts it), and the
// sessions not yet closed hold their calls as text, all of them together at most the log's bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "chconfigi/ibuilder.h"
#include "chconfigi/icontradictionconfiguration.h"
#include "session.h"

namespace chconfigi_tool {

class SessionLog {
 public:
  // What the sessions not yet closed may hold together, by default: 1 GiB of their text.
  static constexpr size_t kDefaultHeldBytesBound = size_t{1} << 30;

  // `write` receives each closed session as one line of JSON (no line end) and throws when it
  // cannot write it; from then on the log writes nothing more (WriteError says why).
  explicit SessionLog(std::function<void(const std::string&)> write, size_t heldBytesBound = kDefaultHeldBytesBound);

  // A recorder asks for room before it keeps `bytes` more of an open session; false past the bound.
  bool Hold(size_t bytes);
  void Release(size_t bytes);
  size_t HeldBytes();
  size_t HeldBytesBound() const { return heldBytesBound_; }

  // A closed session, as one line; the bytes its recorder held are released.
  void Closed(const std::string& line, size_t heldBytes);
  // A closed session that was not recorded because it passed the bound.
  void ClosedUnrecorded();
  // A session stops being recorded at its call `call`: the bound would be passed.
  void Unrecorded(size_t call);
  // A builder released without close: its calls are not written.
  void Abandoned(size_t calls);
  // Bookkeeping of closed builders that the client still holds.
  void ClosedBuilderReleased();

  // Closed sessions, written or not, and of them those not written.
  size_t ClosedCount();
  size_t UnwrittenCount();
  // Why writing failed ("" while it did not): writing stops the server.
  std::string WriteError();
  // Waits until `count` sessions are closed, a write failed, `interrupted` gives true, or the
  // deadline passes. True when the sessions are there.
  bool WaitForSessions(size_t count, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& interrupted = nullptr);
  // Waits until the clients released every closed builder (they have their last reply), or the deadline.
  bool WaitForReleases(std::chrono::steady_clock::time_point deadline);

 private:
  std::function<void(const std::string&)> write_;
  const size_t heldBytesBound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t heldBytes_ = 0;
  size_t closed_ = 0;
  size_t unwritten_ = 0;
  std::string writeError_;
  size_t closedAndHeld_ = 0;
};

// A builder that records the calls made on it and hands each closed session to `log`; the builders
// of RecordingServer, and the proxy's record of what it forwarded. A client may go on after close;
// its later calls start a new session. A session whose next call would pass the log's bound is not
// recorded from then on (one line says so); its calls are still answered.
class RecordingBuilder final : public zyk::iface::chconfigi::IBuilder {
 public:
  explicit RecordingBuilder(std::shared_ptr<SessionLog> log);
  ~RecordingBuilder() override;
  RecordingBuilder(const RecordingBuilder&) = delete;
  RecordingBuilder& operator=(const RecordingBuilder&) = delete;

  void addNumericDomain(const std::string& name, const zyk::iface::chconfigi::Range& range) override;
  void addSymbolicDomain(const std::string& name, const zyk::iface::chconfigi::SymbolList& symbols) override;
  void addFlaggedSymbolicDomain(const std::string& name, const zyk::iface::chconfigi::SymbolList& symbols,
                                bool flag) override;
  void addContradiction(const std::vector<zyk::iface::chconfigi::Predicate>& predicates,
                        zyk::iface::chconfigi::ContradictionType type, const std::string& firstText,
                        const std::string& secondText) override;
  void close() override;

  // Drops the open session without a word (its loss is said elsewhere, e.g. a lost upstream server).
  void Forget();

 private:
  // `operation` is FormatOperation's text of the call.
  void Record(std::string operation);

  std::shared_ptr<SessionLog> log_;
  std::mutex mutex_;
  SessionText session_;
  size_t held_ = 0;          // the bytes of session_ held from the log
  size_t calls_ = 0;         // of the open session, recorded or not
  bool unrecorded_ = false;  // the open session passed the bound
  bool closed_ = false;
};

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
