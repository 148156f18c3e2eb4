// SPDX-License-Identifier: MIT
// Threads of the runtime with a stack of a chosen size: std::thread has no way to say it, and the
// system's default (8 MiB on Linux) reserves far more than a connection's deepest path uses.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

// The stack of a thread that serves connections, sized from the deepest path measured on one
// (tests/workerstack, which also fails once a path takes more than an eighth of it). In a g++ Release
// build on Linux x86-64 (glibc 2.36, OpenSSL 3.0), from the top of the stack, the thread's
// descriptor and thread-local storage included:
//   the tool's proxy, calling its upstream server over tls: (RSA 4096) from a worker  16,392 bytes
//   a server's TLS handshake (EC P-256, or RSA 4096 with a CRL) and its record layer  14,344
//   an implementation that throws (unwinding through the stubs, a trace record)       11,560
//   requests that do not decode (their reasons, trace records)                         9,960
//   the first connection's handshake over a Unix socket (peer check, lazy binding)    9,512
//   a goodbye with its reason                                                          8,560
//   every operation and a list of 100,000 predicates, through the stubs and the tool's
//   recording server (serve)                                                           7,656
//   the heap trim                                                                      6,032
// The size is sixteen times the deepest: 256 KiB, because the server's own implementation runs on
// these threads too and its needs are unknown here; the runtime's own paths take a sixteenth of it
// and leave the rest to the implementation (a deeper one asks for more: Settings::workerStackBytes,
// IPC2_WORKER_STACK_BYTES). The system adds a guard page below it, so that an overflow faults
// instead of writing over other memory; only the pages a thread touches are resident. Sanitizers
// take far more (AddressSanitizer 46,744 bytes at the deepest, ThreadSanitizer 29,720): their
// builds have 512 KiB, about as many times AddressSanitizer's deepest.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define IPC2_SANITIZED_STACKS 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define IPC2_SANITIZED_STACKS 1
#  endif
#endif
#if defined(IPC2_SANITIZED_STACKS)
inline constexpr size_t kWorkerStackBytes = size_t{512} * 1024;
#else
inline constexpr size_t kWorkerStackBytes = size_t{256} * 1024;
#endif

// Runs `body` on a new detached thread with a stack of `stackBytes` (rounded up to what the system
// allows) and a guard page. The reason when no thread could be started.
std::optional<std::string> StartDetachedThread(std::function<void()> body, size_t stackBytes);

}  // namespace zyk::proglibs::ipc2::detail
