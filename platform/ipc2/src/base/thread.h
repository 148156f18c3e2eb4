// SPDX-License-Identifier: MIT
// Threads of the runtime with a stack of a chosen size: std::thread has no way to say it, and the
// system's default (8 MiB on Linux) reserves far more than a connection's deepest path uses.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

// The stack of a thread that serves connections: a quarter of a MiB, for the runtime's own paths
// (handshakes, TLS, decoding) and the implementations a server runs on it; the system adds a guard
// page below it, so that an overflow faults instead of writing over other memory. Only the pages a
// thread touches are resident.
inline constexpr size_t kWorkerStackBytes = size_t{256} * 1024;

// Runs `body` on a new detached thread with a stack of `stackBytes` (rounded up to what the system
// allows) and a guard page. The reason when no thread could be started.
std::optional<std::string> StartDetachedThread(std::function<void()> body, size_t stackBytes);

}  // namespace zyk::proglibs::ipc2::detail
