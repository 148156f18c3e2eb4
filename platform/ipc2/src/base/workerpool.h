// SPDX-License-Identifier: MIT
// The worker threads of the process: they run what the runtime hands on (a new connection's
// handshake, a connection that has requests to serve) and are kept for the next task once done.
//
// A task is taken at once by a worker waiting for one; a worker that takes the last waiting one
// first starts another (with the runtime's small stack, base/thread.h), so that whoever hands work
// on (the accepting thread, the idle watch) never waits for a thread to start. Workers that have
// had nothing to do for kIdleEnd end, all but one, which waits for the next task. A waiting worker
// also runs the heap trim once one is due (base/memorytrim.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/runtimetrace.h"

namespace zyk::proglibs::ipc2::detail {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // The process's pool. Never destroyed: tasks may still run during static destruction.
  static WorkerPool& Shared();

  // Starts the first worker on the calling thread when there is none, so that the first task does
  // not wait for it (a server calls this as it starts listening).
  void Warm();
  // Runs `task` on a worker. Throws only std::bad_alloc, when the task cannot be queued.
  void Post(Task task);

  // Workers alive and waiting for a task, for tests and benchmarks.
  size_t Workers();
  size_t Idle();

  static constexpr std::chrono::seconds kIdleEnd{2};

 private:
  WorkerPool() = default;
  // A worker's loop: takes tasks until it has had none for kIdleEnd and another waits.
  void Work();
  // Starts one more worker; with mutex_ not held.
  void StartWorker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  size_t workers_ = 0;   // alive, starting ones included
  size_t idle_ = 0;      // waiting for a task
  size_t starting_ = 0;  // started, not yet waiting
  RepeatedFaultTrace startFailure_;
};

}  // namespace zyk::proglibs::ipc2::detail
