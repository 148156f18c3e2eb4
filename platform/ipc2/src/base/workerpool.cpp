// SPDX-License-Identifier: MIT
#include "base/workerpool.h"

#include <exception>
#include <string>
#include <utility>

#include "base/memorytrim.h"
#include "base/thread.h"

namespace zyk::proglibs::ipc2::detail {

WorkerPool& WorkerPool::Shared() {
  static auto* pool = new WorkerPool;
  return *pool;
}

void WorkerPool::Warm() {
  {
    std::lock_guard lock(mutex_);
    if (workers_ > 0) {
      return;
    }
    ++workers_;
    ++starting_;
  }
  StartWorker();
}

void WorkerPool::Post(Task task) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // Nobody at all to take it (the pool was never warmed, or its last start failed): this caller
    // starts the first worker.
    start = workers_ == 0;
    if (start) {
      ++workers_;
      ++starting_;
    }
  }
  if (start) {
    StartWorker();
  } else {
    wake_.notify_one();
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

void WorkerPool::StartWorker() {
  const auto failure = StartDetachedThread([this] { Work(); }, kWorkerStackBytes);
  if (!failure) {
    return;
  }
  size_t waiting = 0;
  {
    std::lock_guard lock(mutex_);
    --workers_;
    --starting_;
    waiting = tasks_.size();
  }
  // The tasks stay queued for the workers there are; with none, the next Post tries again.
  IPC2_TRACE_REPEATED(startFailure_, "WorkerPool::StartWorker",
                      "cannot start a worker thread: " + *failure + " (" + std::to_string(waiting) +
                          " tasks wait for a worker)");
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    auto idleSince = MemoryTrim::Clock::now();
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
        MemoryTrim::TrimIfDue();
        lock.lock();
        continue;
      }
      // Idle for kIdleEnd: this worker ends unless it is the last one waiting.
      if (idle_ > 0 && tasks_.empty()) {
        --workers_;
        return;
      }
      idleSince = MemoryTrim::Clock::now();
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    // One worker beyond the tasks waiting, so that the next task finds one ready.
    const bool start = idle_ + starting_ < tasks_.size() + 1;
    if (start) {
      ++workers_;
      ++starting_;
    }
    lock.unlock();
    if (start) {
      StartWorker();
    }
    try {
      task();
    } catch (const std::exception& e) {
      IPC2_TRACE("WorkerPool::Work", std::string("a task ended with an exception: ") + e.what());
    }
    task = nullptr;  // what the task holds goes here, outside the lock
    lock.lock();
  }
}

}  // namespace zyk::proglibs::ipc2::detail
