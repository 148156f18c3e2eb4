// SPDX-License-Identifier: MIT
#include "server.h"

#include <iostream>

#include "chconfigi/ibuilder.h"
#include "chconfigi/predicate.h"

namespace chconfigi_tool {
namespace {

using zyk::iface::chconfigi::ContradictionType;
using zyk::iface::chconfigi::NumericPredicate;
using zyk::iface::chconfigi::Predicate;
using zyk::iface::chconfigi::Range;
using zyk::iface::chconfigi::SymbolicPredicate;
using zyk::iface::chconfigi::SymbolList;

IntRange ToIntRange(const Range& range) { return {range.getLowerBound(), range.getUpperBound()}; }

PredicateEntry ToSpec(const Predicate& predicate) {
  PredicateEntry entry;
  entry.name = predicate.getName();
  if (predicate.instanceOf<NumericPredicate>()) {
    entry.kind = PredicateKind::kNumeric;
    for (const Range& range : predicate.share<NumericPredicate>().getIncludedValues())
      entry.ranges.push_back(ToIntRange(range));
  } else if (predicate.instanceOf<SymbolicPredicate>()) {
    entry.kind = PredicateKind::kSymbolic;
    SymbolList symbols = predicate.share<SymbolicPredicate>().getIncludedValues();
    entry.symbols.assign(symbols.begin(), symbols.end());
  }
  return entry;
}

// One builder handed to a client. A client may go on after close; its later calls start a new session.
class RecordingBuilder final : public zyk::iface::chconfigi::IBuilder {
 public:
  explicit RecordingBuilder(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}

  ~RecordingBuilder() override {
    if (!session_.operations.empty()) log_->Abandoned(session_.operations.size());
    if (closed_) log_->ClosedBuilderReleased();
  }

  void addNumericDomain(const std::string& name, const Range& range) override {
    Operation op;
    op.op = OpKind::kAddNumericDomain;
    op.name = name;
    op.range = ToIntRange(range);
    Record(std::move(op));
  }

  void addSymbolicDomain(const std::string& name, const SymbolList& symbols) override {
    Operation op;
    op.op = OpKind::kAddSymbolicDomain;
    op.name = name;
    op.symbols.assign(symbols.begin(), symbols.end());
    Record(std::move(op));
  }

  void addFlaggedSymbolicDomain(const std::string& name, const SymbolList& symbols, bool flag) override {
    Operation op;
    op.op = OpKind::kAddFlaggedSymbolicDomain;
    op.name = name;
    op.symbols.assign(symbols.begin(), symbols.end());
    op.flag = flag;
    Record(std::move(op));
  }

  void addContradiction(const std::vector<Predicate>& predicates, ContradictionType type, const std::string& firstText,
                        const std::string& secondText) override {
    Operation op;
    op.op = OpKind::kAddContradiction;
    for (const Predicate& predicate : predicates) op.predicates.push_back(ToSpec(predicate));
    op.type = static_cast<int32_t>(type);
    op.firstText = firstText;
    op.secondText = secondText;
    Record(std::move(op));
  }

  void close() override {
    Session finished;
    {
      std::lock_guard lock(mutex_);
      session_.operations.emplace_back();  // the close itself
      finished = std::move(session_);
      session_ = {};
      if (closed_) log_->ClosedBuilderReleased();  // counted once per builder
      closed_ = true;
    }
    log_->Closed(finished);
  }

 private:
  void Record(Operation op) {
    std::lock_guard lock(mutex_);
    session_.operations.push_back(std::move(op));
  }

  std::shared_ptr<SessionLog> log_;
  std::mutex mutex_;
  Session session_;
  bool closed_ = false;
};

}  // namespace

SessionLog::SessionLog(std::function<void(const std::string&)> write) : write_(std::move(write)) {}

void SessionLog::Closed(const Session& session) {
  std::lock_guard lock(mutex_);
  try {
    write_(FormatSession(session));
  } catch (const std::exception& error) {
    std::cerr << "chconfigi: could not write a session: " << error.what() << std::endl;
  }
  closed_.push_back(session);
  ++closedAndHeld_;
  changed_.notify_all();
}

void SessionLog::Abandoned(size_t calls) {
  std::cerr << "chconfigi: a builder was released after " << calls << " calls without close; its session is not written"
            << std::endl;
}

void SessionLog::ClosedBuilderReleased() {
  std::lock_guard lock(mutex_);
  if (closedAndHeld_ > 0) --closedAndHeld_;
  changed_.notify_all();
}

size_t SessionLog::ClosedCount() {
  std::lock_guard lock(mutex_);
  return closed_.size();
}

std::vector<Session> SessionLog::ClosedSessions() {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool SessionLog::WaitForSessions(size_t count, std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& interrupted) {
  std::unique_lock lock(mutex_);
  while (closed_.size() < count) {
    if (interrupted && interrupted()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Wakes now and then so that `interrupted` (a signal flag) is seen without a notification.
    changed_.wait_for(lock,
                      std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  return closed_.size() >= count;
}

bool SessionLog::WaitForReleases(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return closedAndHeld_ == 0; });
}

std::shared_ptr<zyk::iface::chconfigi::IBuilder> MakeRecordingBuilder(std::shared_ptr<SessionLog> log) {
  return std::make_shared<RecordingBuilder>(std::move(log));
}

std::shared_ptr<RecordingServer> RecordingServer::Make(std::shared_ptr<SessionLog> log) {
  return std::shared_ptr<RecordingServer>(new RecordingServer(std::move(log)));
}

RecordingServer::RecordingServer(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}

std::shared_ptr<zyk::iface::chconfigi::IBuilder> RecordingServer::openBuilder() { return MakeRecordingBuilder(log_); }

void RecordingServer::Start() { RegisterServer(shared_from_this()); }

void RecordingServer::Stop() { UnregisterServer(); }

}  // namespace chconfigi_tool
