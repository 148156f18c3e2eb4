// SPDX-License-Identifier: MIT
// The memory budgets of a connection's requests, constants only, in one place.
//
// How they fit together: a server holds at most IPC2_MAX_PENDING_BYTES (kDefaultPendingBytes) for
// the requests of all its connections that are still arriving or being served. A payload larger
// than kUnbudgetedPayload is read only once its size is taken from that budget; smaller ones fit
// the connection's read buffer and are read without it, so that an ordinary request never waits
// behind the large ones of others. Decoding a request may then build kDecodeFloor bytes of values
// whatever the budget says, plus up to IPC2_MAX_DECODE_RATIO (kDefaultDecodeRatio) times the
// request's size as far as the budget has room; the stream enforces that allowance as decoders
// charge it (ByteStream::SetDecodeAllowance), and a stream without one (kNoDecodeLimit: replies,
// the client side) decodes freely. Both shares go back to the budget once the reply is written and
// what the request decoded into is dropped. Decoders charge every object they make at its size plus
// kSharedObjectOverhead. What a binding keeps past the reply for later requests (a builder's last
// predicate list, decoded into by its next call) leaves the request budget and counts against
// kKeptListsBytes instead, for the whole process, at what decoding charged for it.
#pragma once

#include <cstdint>

namespace zyk::proglibs::ipc2::budgets {

// The default of Settings::maxPendingBytes (IPC2_MAX_PENDING_BYTES), and the least it may be set to.
inline constexpr int64_t kDefaultPendingBytes = int64_t{512} * 1024 * 1024;
inline constexpr int64_t kLeastPendingBytes = 64;
// The default of Settings::maxDecodeRatio (IPC2_MAX_DECODE_RATIO).
inline constexpr int64_t kDefaultDecodeRatio = 16;
// Payloads up to this size are read without taking from the server's budget.
inline constexpr uint32_t kUnbudgetedPayload = 64 * 1024;
// What every request may decode into whatever the budget says, so that ordinary calls are served
// while others hold the budget.
inline constexpr int64_t kDecodeFloor = int64_t{64} * 1024;
// The decode allowance of a stream that has none set: no limit.
inline constexpr int64_t kNoDecodeLimit = -1;
// What a decoded object costs besides its own size: the shared pointer's counts beside it.
inline constexpr int64_t kSharedObjectOverhead = 16;
// What all the lists a binding keeps for reuse by later requests may hold together, in a process.
inline constexpr int64_t kKeptListsBytes = int64_t{128} * 1024 * 1024;

}  // namespace zyk::proglibs::ipc2::budgets
