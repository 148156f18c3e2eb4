// SPDX-License-Identifier: MIT
#include "base/memorytrim.h"

#include <mutex>

#if defined(__GLIBC__)
#  include <malloc.h>
#endif

namespace zyk::proglibs::ipc2::detail {

namespace {

// One tally of freed bytes for the whole process, guarded by its mutex. Note adds to it and
// restarts the quiet period, DueAt gives an idle thread its wake-up time, and TrimIfDue claims the
// trim under the lock.
struct TrimState {
  std::mutex mutex;
  int64_t noted = 0;
  MemoryTrim::Clock::time_point lastNote;
  bool trimming = false;
};

// Leaked on purpose: connections may end during static destruction.
TrimState& State() {
  static auto* state = new TrimState;
  return *state;
}

}  // namespace

void MemoryTrim::Note(int64_t bytes) {
  if (bytes <= 0) {
    return;
  }
  TrimState& state = State();
  std::lock_guard lock(state.mutex);
  state.noted += bytes;
  state.lastNote = Clock::now();
}

std::optional<MemoryTrim::Clock::time_point> MemoryTrim::DueAt() {
  TrimState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.noted < kEnoughBytes || state.trimming) {
    return std::nullopt;
  }
  return state.lastNote + kQuiet;
}

bool MemoryTrim::TrimIfDue() {
  TrimState& state = State();
  {
    std::lock_guard lock(state.mutex);
    // Checked afresh, since after DueAt another thread may have trimmed or a new Note moved the
    // time.
    if (state.noted < kEnoughBytes || state.trimming || Clock::now() < state.lastNote + kQuiet) {
      return false;
    }
    // Claimed before unlocking, so no second trim starts while Note can still count towards the
    // next.
    state.trimming = true;
    state.noted = 0;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  std::lock_guard lock(state.mutex);
  state.trimming = false;
  return true;
}

}  // namespace zyk::proglibs::ipc2::detail
