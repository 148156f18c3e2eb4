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

#include "calls.h"
#include "chconfigi/chconfigi.h"

namespace stack_test {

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

class RecordingBuilder final : public cc::IBuilder {
 public:
  RecordingBuilder(std::shared_ptr<Journal> journal, size_t number) : journal_(std::move(journal)), number_(number) {}
  ~RecordingBuilder() override { journal_->Released(number_); }
  RecordingBuilder(const RecordingBuilder&) = delete;
  RecordingBuilder& operator=(const RecordingBuilder&) = delete;

  void addNumericDomain(const std::string& name, const cc::Range& range) override {
    journal_->Record(number_, NumericDomainCall(name, range));
  }
  void addSymbolicDomain(const std::string& name, const cc::SymbolList& symbols) override {
    journal_->Record(number_, SymbolicDomainCall(name, symbols));
  }
  void addFlaggedSymbolicDomain(const std::string& name, const cc::SymbolList& symbols, bool flag) override {
    journal_->Record(number_, FlaggedSymbolicDomainCall(name, symbols, flag));
  }
  void addContradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType type,
                        const std::string& firstText, const std::string& secondText) override {
    journal_->Record(number_, ContradictionCall(predicates, type, firstText, secondText));
  }
  void close() override { journal_->Record(number_, CloseCall()); }

 private:
  std::shared_ptr<Journal> journal_;
  size_t number_;
};

class RecordingService final : public cc::IContradictionConfiguration,
                               public std::enable_shared_from_this<RecordingService> {
 public:
  explicit RecordingService(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  std::shared_ptr<cc::IBuilder> openBuilder() override {
    return std::make_shared<RecordingBuilder>(journal_, journal_->Open());
  }

  // Registration is protected in the interface: only the implementation registers itself.
  void Serve() { RegisterServer(shared_from_this()); }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace stack_test
