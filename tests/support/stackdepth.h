// SPDX-License-Identifier: MIT
// A path of known stack depth, for tests of the threads that run deep work.
#pragma once

#include <cstddef>
#include <functional>

namespace testsupport {

// Touches `bytes` of stack below the caller's frame, a KiB a call, as a deep path would.
inline void UseStack(size_t bytes) {
  const std::function<void(size_t)> descend = [&descend](size_t left) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(left);
    if (left > sizeof frame) descend(left - sizeof frame);
    frame[sizeof frame - 1] = frame[0];  // after the call: no tail call reuses this frame
  };
  descend(bytes);
}

}  // namespace testsupport
