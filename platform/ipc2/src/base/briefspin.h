// SPDX-License-Identifier: MIT
// Spinning briefly before sleeping, for a thread that waits for what usually comes within a round
// trip: a client's caller waiting for its reply while another caller reads, the client's reader
// waiting for the server's next bytes, a server's connection waiting for a quick client's next
// request.
//
// Waking a sleeping thread costs the waker several microseconds and the sleeper as much again, far
// more on a virtual machine, where a core with nothing to run halts and has to be woken. A thread
// that spins sees a flag, or bytes on its socket, at once. Spinning pays only while what it waits
// for comes within the spin and a core is free for each spinner (on a loaded machine spinners are
// preempted and the wait ends late): so each waiting place (one BriefSpin) spins only while most of
// its spins end with what it waited for, judged in windows, and only so many threads of the process
// spin at once: none on a machine (or a set of cores the process may use) of four cores or fewer,
// and none on Windows, where it has not been measured.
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

class BriefSpin {
 public:
  using Clock = std::chrono::steady_clock;
  // Spins are judged in windows: one where fewer than three in four ended with what was waited for
  // is followed by waits that sleep at once, twice as many after each such window in a row.
  static constexpr int kWindow = 64;
  static constexpr int kFirstRest = 256;
  static constexpr int kLongestRest = 16384;

  // Spins of at most `longest`.
  explicit BriefSpin(Clock::duration longest) : longest_(longest) {}

  // Not thread-safe: one waiting place, used by one thread at a time.
  // The time the next wait may spin; zero when it sleeps at once.
  Clock::duration Budget();
  // What the last spin came to: whether what was waited for came while it spun.
  void Record(bool hit);

  // One wait: spins, while Budget() allows and a place among the process's spinners is free, until
  // `ready()` (called in a loop, between pauses) is true or the spin (or `deadline`) is over, and
  // records how it went. True when it spun at all, whatever it came to.
  template <typename Ready>
  bool Spin(Ready&& ready, std::optional<Clock::time_point> deadline = std::nullopt);

  // The spin itself, for a caller that asks Budget(), joins the spinners and calls Record() apart
  // (under a lock it lets go only to spin): spins for at most `budget` until `ready()` is true;
  // whether it came true.
  template <typename Ready>
  static bool SpinFor(Ready&& ready, Clock::duration budget, std::optional<Clock::time_point> deadline);

  // A place among the process's spinners; false when as many as may spin do. Give it back with
  // LeaveSpinners.
  static bool JoinSpinners();
  static void LeaveSpinners();
  // For tests: how many threads may spin at once, whatever the machine (nullopt: by its cores).
  static void SetSpinnersAllowed(std::optional<unsigned> allowed);

 private:
  Clock::duration longest_;
  int spins_ = 0;  // in this window
  int hits_ = 0;
  int restLeft_ = 0;  // waits that sleep at once before the next window
  int rest_ = kFirstRest;
};

template <typename Ready>
bool BriefSpin::Spin(Ready&& ready, std::optional<Clock::time_point> deadline) {
  const Clock::duration budget = Budget();
  if (budget <= Clock::duration::zero() || !JoinSpinners()) {
    return false;
  }
  const bool hit = SpinFor(ready, budget, deadline);
  LeaveSpinners();
  Record(hit);
  return true;
}

template <typename Ready>
bool BriefSpin::SpinFor(Ready&& ready, Clock::duration budget, std::optional<Clock::time_point> deadline) {
  Clock::time_point end = Clock::now() + budget;
  if (deadline && *deadline < end) {
    end = *deadline;
  }
  bool hit = false;
  while (!(hit = ready())) {
    CpuRelax();
    if (Clock::now() >= end) {
      hit = ready();
      break;
    }
  }
  return hit;
}

}  // namespace zyk::proglibs::ipc2::detail
