// SPDX-License-Identifier: MIT
#include "base/stackuse.h"

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#  include <pthread.h>
#endif

namespace zyk::proglibs::ipc2::detail {

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> deepest{0};

}  // namespace

void StackUse::Watch(bool on) { watching.store(on); }

size_t StackUse::Deepest() { return deepest.load(); }

void StackUse::Reset() { deepest.store(0); }

#if defined(__linux__)

// The painting and the search touch stack memory below the stack pointer, which the sanitizers
// would take for other frames' (they are neither instrumented nor turned into memset).
#  if defined(__clang__) || defined(__GNUC__)
#    define IPC2_UNINSTRUMENTED __attribute__((noinline, no_sanitize("address"), no_sanitize("thread")))
#  else
#    define IPC2_UNINSTRUMENTED
#  endif

namespace {

constexpr uintptr_t kPattern = 0x5AC396E17B2D4F09;
// Left unpainted below the painting frame: the red zone below the stack pointer and what the
// painting call itself still pushes.
constexpr uintptr_t kSlack = 1024;

struct Stack {
  uintptr_t low = 0;   // the lowest usable address, just above the guard page
  uintptr_t high = 0;  // the top: the thread's descriptor and its thread-local storage lie below it
  bool painted = false;
};
thread_local Stack stack;

bool FindBounds() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return false;
  }
  void* address = nullptr;
  size_t size = 0;
  const bool found = pthread_attr_getstack(&attributes, &address, &size) == 0;
  pthread_attr_destroy(&attributes);
  if (found) {
    stack.low = reinterpret_cast<uintptr_t>(address);
    stack.high = stack.low + size;
  }
  return found;
}

// Fills [low, this frame less kSlack) with the pattern; it calls nothing while it does.
IPC2_UNINSTRUMENTED void Paint(uintptr_t low) {
  volatile uintptr_t here = 0;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(&here) - kSlack) & ~uintptr_t{7};
  for (auto* word = reinterpret_cast<volatile uintptr_t*>(low); reinterpret_cast<uintptr_t>(word) < end; ++word) {
    *word = kPattern;
  }
}

IPC2_UNINSTRUMENTED uintptr_t LowestTouched(uintptr_t low, uintptr_t high) {
  auto* word = reinterpret_cast<const volatile uintptr_t*>(low);
  while (reinterpret_cast<uintptr_t>(word) < high && *word == kPattern) {
    ++word;
  }
  return reinterpret_cast<uintptr_t>(word);
}

}  // namespace

bool StackUse::Supported() { return true; }

void StackUse::BeforeTask() {
  if (!watching.load(std::memory_order_relaxed)) {
    return;
  }
  if (stack.high == 0 && !FindBounds()) {
    return;
  }
  Paint(stack.low);
  stack.painted = true;
}

void StackUse::AfterTask() {
  if (!stack.painted) {
    return;
  }
  stack.painted = false;
  const size_t used = stack.high - LowestTouched(stack.low, stack.high);
  size_t seen = deepest.load();
  while (used > seen && !deepest.compare_exchange_weak(seen, used)) {
  }
}

#else

bool StackUse::Supported() { return false; }
void StackUse::BeforeTask() {}
void StackUse::AfterTask() {}

#endif

}  // namespace zyk::proglibs::ipc2::detail
