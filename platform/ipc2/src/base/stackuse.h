// SPDX-License-Identifier: MIT
// How deep the worker threads go into their stacks: what the test of the worker stack's size
// (base/thread.h) measures. Off unless that test turns it on; then a worker fills the free part of
// its stack with a pattern before each task (and before the heap trim) and afterwards finds the
// lowest word that no longer holds it: the task's high-water mark. Linux only (glibc tells a
// thread's stack bounds); elsewhere Supported() is false and nothing is measured.
#pragma once

#include <cstddef>

namespace zyk::proglibs::ipc2::detail {

class StackUse {
 public:
  static bool Supported();
  // Turns measuring on or off for every worker, from their next task on.
  static void Watch(bool on);
  // The deepest any worker went since the last Reset: bytes from the top of its stack, which
  // includes what the system keeps there (the thread's descriptor and static thread-local storage
  // take from the same size).
  static size_t Deepest();
  static void Reset();

  // A worker calls these around each task; they do nothing unless measuring is on.
  static void BeforeTask();
  static void AfterTask();
};

}  // namespace zyk::proglibs::ipc2::detail
