// SPDX-License-Identifier: MIT
#include "base/briefspin.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#  include <sched.h>
#endif

namespace zyk::proglibs::ipc2::detail {

namespace {

std::atomic<unsigned> spinners{0};

// A core for each spinner, besides three: the channel's reader, a server on the same machine and
// one for everything else.
unsigned SpinnersTheCoresAllow() {
#if defined(_WIN32)
  // Measured on Linux only: under Wine every poll of a pipe is a round trip to its server process,
  // and how a spin fares on Windows itself is unknown. Windows threads sleep as they always did.
  return 0;
#else
  static const unsigned allowed = [] {
    unsigned cores = std::thread::hardware_concurrency();
#if defined(__linux__)
    // The cores this process may run on, which may be fewer than the machine has.
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
      cores = static_cast<unsigned>(CPU_COUNT(&usable));
    }
#endif
    return cores > 4 ? cores - 3 : 0;
  }();
  return allowed;
#endif
}
// What a test set instead, or -1.
std::atomic<int64_t> spinnersSet{-1};

unsigned SpinnersAllowed() {
  const int64_t set = spinnersSet.load(std::memory_order_relaxed);
  return set >= 0 ? static_cast<unsigned>(set) : SpinnersTheCoresAllow();
}

}  // namespace

BriefSpin::Clock::duration BriefSpin::Budget() {
  if (restLeft_ > 0) {
    --restLeft_;
    return Clock::duration::zero();
  }
  return longest_;
}

void BriefSpin::Record(bool hit) {
  ++spins_;
  hits_ += hit ? 1 : 0;
  if (spins_ < kWindow) {
    return;
  }
  if (hits_ * 4 < kWindow * 3) {
    restLeft_ = rest_;
    rest_ = std::min(rest_ * 2, kLongestRest);
  } else {
    rest_ = kFirstRest;
  }
  spins_ = 0;
  hits_ = 0;
}

bool BriefSpin::JoinSpinners() {
  unsigned now = spinners.load(std::memory_order_relaxed);
  do {
    if (now >= SpinnersAllowed()) {
      return false;
    }
  } while (!spinners.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void BriefSpin::SetSpinnersAllowed(std::optional<unsigned> allowed) {
  spinnersSet.store(allowed ? int64_t{*allowed} : -1, std::memory_order_relaxed);
}

void BriefSpin::LeaveSpinners() { spinners.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace zyk::proglibs::ipc2::detail
