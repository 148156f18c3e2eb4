// SPDX-License-Identifier: MIT
// How long a client's caller waiting for its reply spins before it sleeps.
//
// Waking a sleeping thread costs the waker several microseconds and the sleeper as much again (far
// more on a virtual machine), and the channel's reader pays that for every reply it hands on. A
// caller that spins sees a flag instead. Spinning pays only while replies come within the spin and
// a core is free for each spinner (a loaded machine preempts spinners, and their replies then come
// late): so a caller spins only while most spins of its connection end with the reply, and only so
// many callers of the process spin at once, none on a machine of four cores or fewer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace zyk::proglibs::ipc2::detail {

// Tells the core that this thread waits in a loop (fewer cycles spent, none taken from a sibling).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class CallerSpin {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kLongest = std::chrono::microseconds(100);
  // Spins are judged in windows: one where fewer than three in four ended with the reply is
  // followed by calls that sleep at once, twice as many after each such window in a row.
  static constexpr int kWindow = 64;
  static constexpr int kFirstRest = 256;
  static constexpr int kLongestRest = 16384;

  // Not thread-safe: the channel calls it under its lock.
  // The time the next waiting caller may spin; zero when it sleeps at once.
  Clock::duration Budget();
  // What the last spin came to: whether the caller was told to look again while it spun.
  void Record(bool hit);

  // A place among the process's spinners; false when as many as may spin do. Give it back with
  // LeaveSpinners.
  static bool JoinSpinners();
  static void LeaveSpinners();
  // For tests: how many callers may spin at once, whatever the machine (nullopt: by its cores).
  static void SetSpinnersAllowed(std::optional<unsigned> allowed);
  // Spins until `flag` is set (true) or `end` passes (false).
  static bool SpinUntil(const std::atomic<bool>& flag, Clock::time_point end);

 private:
  int spins_ = 0;  // in this window
  int hits_ = 0;
  int restLeft_ = 0;  // calls that sleep at once before the next window
  int rest_ = kFirstRest;
};

}  // namespace zyk::proglibs::ipc2::detail
