// SPDX-License-Identifier: MIT
// Reading and writing whole frames on a socket (layout in framing.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "connection/streampool.h"
#include "ipc2/bytestream.h"
#include "transport/socket.h"
#include "wire/framing.h"

namespace zyk::proglibs::ipc2::detail {

using Clock = std::chrono::steady_clock;

// The time `ms` milliseconds from now; the clock's last time point when that lies beyond the clock's
// range, so that a very long timeout means "no limit" rather than an overflow into the past.
Clock::time_point DeadlineAfter(int64_t ms);

struct Frame {
  enum class Status { Ok, Closed, TimedOut, TooLarge, UnknownType };
  Status status = Status::Closed;
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;  // Ok only
};

// Reads frames through a buffer, so that a small frame costs one read (and several small frames
// that arrive together cost one read between them). Payloads go into streams from the connection's
// free list. Used by one thread at a time.
class FrameReader {
 public:
  FrameReader(Socket& socket, StreamPool& streams);
  // The next frame. `deadline` bounds the wait for the frame to begin and, when `wholeFrame` is set,
  // for all of it (the handshake). A payload over `largestPayload` is not read.
  Frame Next(int64_t largestPayload, std::optional<Clock::time_point> deadline, bool wholeFrame = false);

 private:
  bool Fill(std::optional<Clock::time_point> deadline, bool& timedOut);

  Socket& socket_;
  StreamPool& streams_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// One gathered write of header and payload.
bool WriteFrame(Socket& socket, FrameType type, uint32_t callId, const uint8_t* payload, size_t size);
// One write of header and stream. When the caller holds the only reference the header goes into
// the stream's headroom, so that header and payload leave in one plain write; a stream shared with
// others (a reply a stub keeps and returns to many) is not written to and goes out gathered.
bool WriteFrame(Socket& socket, FrameType type, uint32_t callId, const std::shared_ptr<ByteStream>& payload);

}  // namespace zyk::proglibs::ipc2::detail
