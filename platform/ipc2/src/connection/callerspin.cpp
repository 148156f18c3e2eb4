// SPDX-License-Identifier: MIT
#include "connection/callerspin.h"

#include <algorithm>
#include <thread>

namespace zyk::proglibs::ipc2::detail {

namespace {

std::atomic<unsigned> spinners{0};

// A core for each spinner, besides three: the channel's reader, a server on the same machine and
// one for everything else.
unsigned SpinnersTheCoresAllow() {
  static const unsigned allowed = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 4 ? cores - 3 : 0;
  }();
  return allowed;
}
// What a test set instead, or -1.
std::atomic<int64_t> spinnersSet{-1};

unsigned SpinnersAllowed() {
  const int64_t set = spinnersSet.load(std::memory_order_relaxed);
  return set >= 0 ? static_cast<unsigned>(set) : SpinnersTheCoresAllow();
}

}  // namespace

CallerSpin::Clock::duration CallerSpin::Budget() {
  if (restLeft_ > 0) {
    --restLeft_;
    return Clock::duration::zero();
  }
  return kLongest;
}

void CallerSpin::Record(bool hit) {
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

bool CallerSpin::JoinSpinners() {
  unsigned now = spinners.load(std::memory_order_relaxed);
  do {
    if (now >= SpinnersAllowed()) {
      return false;
    }
  } while (!spinners.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void CallerSpin::SetSpinnersAllowed(std::optional<unsigned> allowed) {
  spinnersSet.store(allowed ? int64_t{*allowed} : -1, std::memory_order_relaxed);
}

void CallerSpin::LeaveSpinners() { spinners.fetch_sub(1, std::memory_order_relaxed); }

bool CallerSpin::SpinUntil(const std::atomic<bool>& flag, Clock::time_point end) {
  for (;;) {
    // The clock is read once in a while: a pause takes tens of cycles, a clock read more.
    for (int i = 0; i < 64; ++i) {
      if (flag.load(std::memory_order_acquire)) {
        return true;
      }
      CpuRelax();
    }
    if (Clock::now() >= end) {
      return flag.load(std::memory_order_acquire);
    }
  }
}

}  // namespace zyk::proglibs::ipc2::detail
