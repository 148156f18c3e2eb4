// SPDX-License-Identifier: MIT
// The server side of the stack test: a service whose every openBuilder gives a new builder that
// writes each call it receives into a journal. The journal outlives the builders, so a test can read
// what a builder received after the client released it, and wait for that release.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"

namespace stack_test {

using testsupport::Call;
namespace cc = zyk::iface::chconfigi;

class Journal {
 public:
  // A new builder's number.
  size_t Open() {
    std::lock_guard lock(mutex_);
    builders_.emplace_back();
    return builders_.size() - 1;
  }
  void Record(size_t builder, Call call) {
    std::lock_guard lock(mutex_);
    builders_[builder].calls.push_back(std::move(call));
  }
  void Released(size_t builder) {
    {
      std::lock_guard lock(mutex_);
      builders_[builder].released = true;
    }
    changed_.notify_all();
  }

  size_t Opened() const {
    std::lock_guard lock(mutex_);
    return builders_.size();
  }
  std::vector<Call> CallsOf(size_t builder) const {
    std::lock_guard lock(mutex_);
    return builders_.at(builder).calls;
  }
  bool IsReleased(size_t builder) const {
    std::lock_guard lock(mutex_);
    return builders_.at(builder).released;
  }
  // True once the builder's implementation is destroyed; false when that takes longer than `limit`.
  bool WaitReleased(size_t builder, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return builders_.at(builder).released; });
  }

 private:
  struct Builder {
    std::vector<Call> calls;
    bool released = false;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Builder> builders_;
};

// Writes what it receives into the journal, and its release when the server lets go of it.
class JournalBuilder final : public testsupport::RecordingBuilder {
 public:
  JournalBuilder(std::shared_ptr<Journal> journal, size_t number)
      : RecordingBuilder([journal, number](Call call) { journal->Record(number, std::move(call)); }),
        journal_(std::move(journal)),
        number_(number) {}
  ~JournalBuilder() override { journal_->Released(number_); }
  JournalBuilder(const JournalBuilder&) = delete;
  JournalBuilder& operator=(const JournalBuilder&) = delete;

 private:
  std::shared_ptr<Journal> journal_;
  size_t number_;
};

class RecordingService final : public cc::IContradictionConfiguration,
                               public std::enable_shared_from_this<RecordingService> {
 public:
  explicit RecordingService(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  std::shared_ptr<cc::IBuilder> openBuilder() override {
    return std::make_shared<JournalBuilder>(journal_, journal_->Open());
  }

  // Registration is protected in the interface: only the implementation registers itself.
  void Serve() { RegisterServer(shared_from_this()); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace stack_test
