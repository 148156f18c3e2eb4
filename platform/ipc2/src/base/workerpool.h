// SPDX-License-Identifier: MIT
// The worker threads of the process: they run what the runtime hands on (a new connection's
// handshake, a connection that has requests to serve) and are kept for the next task once done.
//
// A task goes to a worker that waits for one. When none does, the pool's starter thread starts
// one (with the runtime's small stack, base/thread.h), so that whoever hands work on (the
// accepting thread, the idle watch) never waits for a thread to start: at once while the pool has
// fewer than kPromptWorkers, and beyond that only for a task that has waited kStarved, because
// most tasks are short and a worker is free again before a new one would have started. Workers
// that have had nothing to do for kIdleEnd end, all but one. A waiting worker also runs the heap
// trim once one is due (base/memorytrim.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/runtimetrace.h"
#include "base/thread.h"

namespace zyk::proglibs::ipc2::detail {

class WorkerPool {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // The process's pool. Never destroyed: tasks may still run during static destruction.
  static WorkerPool& Shared();

  // Starts the starter and a first worker, so that the first task does not wait for them (a
  // server calls this as it starts listening, with the stack its settings ask for). Workers
  // started from then on have stacks of at least `stackBytes`; one with a smaller stack ends
  // instead of taking its next task, and a new one takes the task.
  void Warm(size_t stackBytes = kWorkerStackBytes);
  // Runs `task` on a worker. Throws only std::bad_alloc, when the task cannot be queued.
  void Post(Task task);

  // Workers alive (starting ones included) and waiting for a task, for tests and benchmarks.
  size_t Workers();
  size_t Idle();

  static constexpr size_t kPromptWorkers = 16;
  static constexpr std::chrono::microseconds kStarved{200};
  static constexpr std::chrono::seconds kIdleEnd{2};

 private:
  WorkerPool() = default;
  // With mutex_ held: starts the starter thread unless it runs.
  void StartStarterLocked();
  // The starter's loop: starts workers for tasks that no worker will take.
  void Starter();
  // Starts one more worker, counted already; false when the system refused.
  bool StartWorker(size_t stackBytes);
  // A worker's loop: takes tasks until it has had none for kIdleEnd and another waits, or until
  // workers need a larger stack than its own.
  void Work(size_t stackBytes);

  struct Queued {
    Task task;
    Clock::time_point since;
  };

  std::mutex mutex_;
  std::condition_variable wake_;    // workers wait here for tasks
  std::condition_variable needed_;  // the starter waits here for tasks no worker takes
  std::deque<Queued> tasks_;
  size_t workers_ = 0;   // alive, starting ones included
  size_t idle_ = 0;      // waiting for a task
  size_t starting_ = 0;  // started, not yet waiting
  bool starter_ = false;
  size_t stackBytes_ = kWorkerStackBytes;  // of the workers started now
  RepeatedFaultTrace startFailure_;
};

}  // namespace zyk::proglibs::ipc2::detail
