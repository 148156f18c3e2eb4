// SPDX-License-Identifier: MIT
// Memory back to the system after a peak. The C library keeps what a process frees for its next
// allocations; after large work (big requests decoded and dropped, many connections ended) that is
// often hundreds of MB that nothing will use soon. What the runtime frees in large amounts is noted
// here; once enough has been noted and nothing more for a short while, the next worker thread that
// has nothing to do trims the heap (malloc_trim with glibc; nothing elsewhere).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zyk::proglibs::ipc2::detail {

class MemoryTrim {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes that about `bytes` were freed (or are about to be).
  static void Note(int64_t bytes);
  // When a trim is due: the time from which it should run, so that an idle thread can wake for it.
  static std::optional<Clock::time_point> DueAt();
  // Trims now when a trim is due and its time has come; true when this call trimmed.
  static bool TrimIfDue();

  // A trim is due once this much has been noted since the last one...
  static constexpr int64_t kEnoughBytes = int64_t{16} * 1024 * 1024;
  // ...and nothing has been noted for this long: large work is done.
  static constexpr std::chrono::milliseconds kQuiet{200};
};

}  // namespace zyk::proglibs::ipc2::detail
