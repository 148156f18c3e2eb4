// SPDX-License-Identifier: MIT
#include "base/workerpool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "base/memorytrim.h"
#include "base/stackuse.h"
#include "base/thread.h"

namespace zyk::proglibs::ipc2::detail {

namespace {
// The starter only starts threads: a small stack does.
constexpr size_t kStarterStackBytes = size_t{64} * 1024;
// After the system refused a thread, the starter tries again this much later.
constexpr auto kStartRetry = std::chrono::milliseconds(50);
}  // namespace

WorkerPool& WorkerPool::Shared() {
  static auto* pool = new WorkerPool;
  return *pool;
}

void WorkerPool::Warm(size_t stackBytes) {
  std::lock_guard lock(mutex_);
  stackBytes_ = std::max(stackBytes_, stackBytes);
  StartStarterLocked();
  if (workers_ == 0) {
    needed_.notify_one();
  }
}

void WorkerPool::StartStarterLocked() {
  if (starter_) {
    return;
  }
  if (auto failure = StartDetachedThread([this] { Starter(); }, kStarterStackBytes)) {
    IPC2_TRACE_REPEATED(startFailure_, "WorkerPool", "cannot start the worker starter: " + *failure);
    return;
  }
  starter_ = true;
}

void WorkerPool::Post(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(Queued{std::move(task), Clock::now()});

  StartStarterLocked();
  if (idle_ > 0) {
    wake_.notify_one();
  }
  // More tasks than workers about to take them: the starter decides whether to start one.
  if (tasks_.size() > idle_ + starting_) {
    needed_.notify_one();
  }
}

size_t WorkerPool::Workers() {
  std::lock_guard lock(mutex_);
  return workers_;
}

size_t WorkerPool::Idle() {
  std::lock_guard lock(mutex_);
  return idle_;
}

void WorkerPool::Starter() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Tasks that neither a waiting nor a starting worker will take; a pool without workers gets
    // its first one.
    const auto uncovered = [this] { return tasks_.size() > idle_ + starting_ || workers_ == 0; };
    needed_.wait(lock, uncovered);
    if (workers_ >= kPromptWorkers && !tasks_.empty()) {
      const auto due = tasks_.front().since + kStarved;
      if (Clock::now() < due) {
        needed_.wait_until(lock, due);
        continue;  // a worker may have taken it meanwhile
      }
    }
    ++workers_;
    ++starting_;
    const size_t stackBytes = stackBytes_;
    lock.unlock();
    const bool started = StartWorker(stackBytes);
    lock.lock();
    if (!started) {
      needed_.wait_for(lock, kStartRetry);
    }
  }
}

bool WorkerPool::StartWorker(size_t stackBytes) {
  const auto failure = StartDetachedThread([this, stackBytes] { Work(stackBytes); }, stackBytes);
  if (!failure) {
    return true;
  }
  size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    --workers_;
    --starting_;
    waiting = tasks_.size();
  }
  // The tasks stay queued for the workers there are.
  IPC2_TRACE_REPEATED(startFailure_, "WorkerPool", "cannot start a worker thread: " + *failure + " (" +
                                                       std::to_string(waiting) + " tasks wait for a worker)");
  return false;
}

void WorkerPool::Work(size_t stackBytes) {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    auto idleSince = Clock::now();
    while (tasks_.empty()) {
      auto until = idleSince + kIdleEnd;
      const auto trimAt = MemoryTrim::DueAt();
      const bool trimFirst = trimAt && *trimAt < until;
      if (trimFirst) {
        until = *trimAt;
      }
      ++idle_;
      const bool woken = wake_.wait_until(lock, until, [this] { return !tasks_.empty(); });
      --idle_;
      if (woken) {
        break;
      }
      if (trimFirst) {
        lock.unlock();
        StackUse::BeforeTask();
        MemoryTrim::TrimIfDue();
        StackUse::AfterTask();
        lock.lock();
        continue;
      }
      // Idle for kIdleEnd: this worker ends unless it is the last one waiting.
      if (idle_ > 0) {
        --workers_;
        return;
      }
      idleSince = Clock::now();
    }
    if (stackBytes < stackBytes_) {
      // A server asked for deeper stacks: a new worker takes the task (tasks_ > idle_ + starting_).
      --workers_;
      needed_.notify_one();
      return;
    }
    Task task = std::move(tasks_.front().task);
    tasks_.pop_front();
    lock.unlock();
    StackUse::BeforeTask();
    try {
      task();
    } catch (const std::exception& e) {
      IPC2_TRACE("WorkerPool::Work", std::string("a task ended with an exception: ") + e.what());
    }
    task = nullptr;  // what the task holds goes here, outside the lock
    StackUse::AfterTask();
    lock.lock();
  }
}

}  // namespace zyk::proglibs::ipc2::detail
