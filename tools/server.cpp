// SPDX-License-Identifier: MIT
#include "server.h"

#include <algorithm>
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

// A predicate that is neither numeric nor symbolic keeps the kind a new PredicateEntry starts
// with, the same one Reader::Predicate leaves in place for "plain".
PredicateEntry ToSpec(const Predicate& predicate) {
  PredicateEntry entry;
  entry.name = predicate.getName();
  if (predicate.instanceOf<NumericPredicate>()) {
    entry.kind = PredicateKind::kNumeric;
    for (const Range& range : predicate.share<NumericPredicate>().getIncludedValues()) {
      entry.ranges.push_back(ToIntRange(range));
    }
  } else if (predicate.instanceOf<SymbolicPredicate>()) {
    entry.kind = PredicateKind::kSymbolic;
    SymbolList symbols = predicate.share<SymbolicPredicate>().getIncludedValues();
    entry.symbols.assign(symbols.begin(), symbols.end());
  }
  return entry;
}

std::string Calls(size_t count) { return std::to_string(count) + (count == 1 ? " call" : " calls"); }

}  // namespace

RecordingBuilder::RecordingBuilder(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}

// The last reference is gone here, so the state is read without the mutex. A session that passed
// the bound is not reported again, since Unrecorded already did so. Bytes still held go back to
// the log, where other open sessions can use them.
RecordingBuilder::~RecordingBuilder() {
  if (calls_ > 0 && !unrecorded_) log_->Abandoned(calls_);
  log_->Release(held_);
  if (closed_) log_->ClosedBuilderReleased();
}

void RecordingBuilder::addNumericDomain(const std::string& name, const Range& range) {
  Operation op;
  op.op = OpKind::kAddNumericDomain;
  op.name = name;
  op.range = ToIntRange(range);
  Record(FormatOperation(op));
}

void RecordingBuilder::addSymbolicDomain(const std::string& name, const SymbolList& symbols) {
  Operation op;
  op.op = OpKind::kAddSymbolicDomain;
  op.name = name;
  op.symbols.assign(symbols.begin(), symbols.end());
  Record(FormatOperation(op));
}

void RecordingBuilder::addFlaggedSymbolicDomain(const std::string& name, const SymbolList& symbols, bool flag) {
  Operation op;
  op.op = OpKind::kAddFlaggedSymbolicDomain;
  op.name = name;
  op.symbols.assign(symbols.begin(), symbols.end());
  op.flag = flag;
  Record(FormatOperation(op));
}

void RecordingBuilder::addContradiction(const std::vector<Predicate>& predicates, ContradictionType type,
                                        const std::string& firstText, const std::string& secondText) {
  // Predicate by predicate: a long list is never held as values and as text at once.
  ContradictionText text;
  for (const Predicate& predicate : predicates) text.Add(ToSpec(predicate));
  // The type travels as its number, so a value without an entry in kTypeNames is recorded as that
  // number.
  Record(text.Finish(static_cast<int32_t>(type), firstText, secondText));
}

// The session is taken out and the builder reset under the builder's lock; the log is called after
// the lock is dropped, so the write does not run under it. The bytes stay counted until Closed has
// tried to write the line.
void RecordingBuilder::close() {
  std::string line;
  size_t held = 0;
  bool recorded = false;
  {
    std::lock_guard lock(mutex_);
    recorded = !unrecorded_;
    if (recorded) {
      // This text is appended without asking Hold, so a session that stayed within the bound is
      // written even when no room is left.
      session_.Append(FormatOperation(Operation{}));  // the close itself
      line = session_.Take();
    }
    held = held_;
    held_ = 0;
    calls_ = 0;
    unrecorded_ = false;
    // On a second close the log already counts this builder; taking that count back before the log
    // adds one again leaves it at one.
    if (closed_) log_->ClosedBuilderReleased();  // counted once per builder
    closed_ = true;
  }
  if (recorded) {
    log_->Closed(line, held);
  } else {
    log_->ClosedUnrecorded();
  }
}

// Zeroing calls_ keeps the destructor from reporting the dropped calls as abandoned. closed_
// stays, because the log still counts an earlier close until the builder goes.
void RecordingBuilder::Forget() {
  std::lock_guard lock(mutex_);
  session_.Clear();
  log_->Release(held_);
  held_ = 0;
  calls_ = 0;
  unrecorded_ = false;
}

// Locks are taken builder first, then log, as Hold and Release run under this mutex. The log must
// therefore not call into a builder while it holds its own.
void RecordingBuilder::Record(std::string operation) {
  std::lock_guard lock(mutex_);
  // Counted before the bound is checked, so that Unrecorded names the refused call: after three
  // kept calls, a refused fourth gives 4.
  ++calls_;
  if (unrecorded_) return;
  const size_t bytes = SessionText::BytesToAppend(operation);
  if (!log_->Hold(bytes)) {
    // Past the bound: what the session holds goes, and it stays unrecorded until it is closed.
    unrecorded_ = true;
    session_.Clear();
    log_->Release(held_);
    held_ = 0;
    log_->Unrecorded(calls_);
    return;
  }
  held_ += bytes;
  session_.Append(std::move(operation));
}

SessionLog::SessionLog(std::function<void(const std::string&)> write, size_t heldBytesBound)
    : write_(std::move(write)), heldBytesBound_(heldBytesBound) {}

bool SessionLog::Hold(size_t bytes) {
  std::lock_guard lock(mutex_);
  // heldBytes_ never exceeds the bound, so the subtraction cannot wrap, while adding `bytes` first
  // could. With a bound of 100 and 90 held, 10 more fit and 11 are refused.
  if (bytes > heldBytesBound_ - heldBytes_) return false;
  heldBytes_ += bytes;
  return true;
}

void SessionLog::Release(size_t bytes) {
  std::lock_guard lock(mutex_);
  heldBytes_ -= std::min(bytes, heldBytes_);
}

size_t SessionLog::HeldBytes() {
  std::lock_guard lock(mutex_);
  return heldBytes_;
}

// write_ runs under the log's mutex, which serialises the lines, so it must not call a method of
// this log that locks. After a failure it is not called again, and the failed session and later
// ones count as unwritten.
void SessionLog::Closed(const std::string& line, size_t heldBytes) {
  std::lock_guard lock(mutex_);
  if (writeError_.empty()) {
    try {
      write_(line);
    } catch (const std::exception& error) {
      writeError_ = error.what();
    }
  }
  if (!writeError_.empty()) ++unwritten_;
  heldBytes_ -= std::min(heldBytes, heldBytes_);
  ++closed_;
  ++closedAndHeld_;
  changed_.notify_all();
}

// No bytes are released here: Record gave them back when the session passed the bound.
void SessionLog::ClosedUnrecorded() {
  std::lock_guard lock(mutex_);
  ++unwritten_;
  ++closed_;
  ++closedAndHeld_;
  changed_.notify_all();
}

void SessionLog::Unrecorded(size_t call) {
  std::cerr << "chconfigi: a session is not recorded from its call " << call << " on: the open sessions would hold "
            << "more than " << heldBytesBound_ << " bytes; its calls are still answered, it is not written"
            << std::endl;
}

void SessionLog::Abandoned(size_t calls) {
  std::cerr << "chconfigi: a builder was released after " << Calls(calls)
            << " without close; its session is not written" << std::endl;
}

void SessionLog::ClosedBuilderReleased() {
  std::lock_guard lock(mutex_);
  if (closedAndHeld_ > 0) --closedAndHeld_;
  changed_.notify_all();
}

size_t SessionLog::ClosedCount() {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t SessionLog::UnwrittenCount() {
  std::lock_guard lock(mutex_);
  return unwritten_;
}

std::string SessionLog::WriteError() {
  std::lock_guard lock(mutex_);
  return writeError_;
}

// `count` is a total since the log was made, not a number of further sessions. `interrupted` is
// called with the mutex held, so it must not call the log's locking methods.
bool SessionLog::WaitForSessions(size_t count, std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& interrupted) {
  std::unique_lock lock(mutex_);
  while (closed_ < count && writeError_.empty()) {
    if (interrupted && interrupted()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Wakes now and then so that `interrupted` (a signal flag) is seen without a notification.
    changed_.wait_for(lock,
                      std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  // A session whose write failed counts as closed too: with a count of 1, a failed first write
  // still gives true, and WriteError tells the difference.
  return closed_ >= count;
}

bool SessionLog::WaitForReleases(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return closedAndHeld_ == 0; });
}

std::shared_ptr<RecordingServer> RecordingServer::Make(std::shared_ptr<SessionLog> log) {
  // The constructor is private, so make_shared cannot reach it. Start needs the object owned by a
  // shared_ptr for shared_from_this.
  return std::shared_ptr<RecordingServer>(new RecordingServer(std::move(log)));
}

RecordingServer::RecordingServer(std::shared_ptr<SessionLog> log) : log_(std::move(log)) {}

std::shared_ptr<zyk::iface::chconfigi::IBuilder> RecordingServer::openBuilder() {
  return std::make_shared<RecordingBuilder>(log_);
}

void RecordingServer::Start() { RegisterServer(shared_from_this()); }

void RecordingServer::Stop() { UnregisterServer(); }

}  // namespace chconfigi_tool
