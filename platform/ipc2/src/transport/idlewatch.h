// SPDX-License-Identifier: MIT
// The idle watch: one thread of the process that waits until idle connections can be read again, so
// that a connection waiting for its client's next request holds no thread of its own. Linux only
// (epoll); on Windows a named pipe waits in the system's thread pool instead (pipes_windows.cpp),
// and other sockets keep their thread while they wait.
#pragma once

#include <cstdint>
#include <functional>

namespace zyk::proglibs::ipc2::detail {

class IdleWatch {
 public:
  // The process's watch, its thread started on first use; nullptr where the system has none.
  static IdleWatch* Shared();

  // Calls `onReadable` once, on the watch's thread, when the descriptor has bytes to read, its end
  // or an error; it must only hand the work on. False when the descriptor cannot be watched (the
  // caller then waits for it itself). Whatever the caller did before this call is visible to
  // `onReadable`.
  virtual bool Watch(intptr_t handle, std::function<void()> onReadable) = 0;

 protected:
  IdleWatch() = default;
  ~IdleWatch() = default;
};

}  // namespace zyk::proglibs::ipc2::detail
