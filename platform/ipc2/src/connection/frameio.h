// SPDX-License-Identifier: MIT
// Reading and writing whole frames on a socket (layout in framing.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
  enum class Status { Ok, Closed, TimedOut, TooLarge, UnknownType, NotAdmitted };
  Status status = Status::Closed;
  FrameHeader header;
  std::shared_ptr<ByteStream> payload;  // Ok only
};

// Reads frames through a buffer, so that a small frame costs one read (and several small frames
// that arrive together cost one read between them). The buffer is taken when the first read needs
// it, small (kFirstReadBuffer), grows to hold a whole frame of up to kLargestReadBuffer when one
// comes, and is given back with Release while the connection is idle: an idle connection holds
// none. Larger payloads go straight into their stream. Payloads go into streams from the
// connection's free list. Used by one thread at a time.
class FrameReader {
 public:
  FrameReader(Socket& socket, StreamPool& streams);
  // Decides, once a header is in, whether its payload may be read (a server's budget); it may wait
  // until the deadline it is given. False: the frame is NotAdmitted and its payload is not read.
  using Admission = std::function<bool(uint32_t payloadLength, Clock::time_point deadline)>;

  // The next frame. `deadline` bounds the wait for the frame to begin and, when `wholeFrame` is set,
  // for all of it (the handshake). Otherwise `restTimeout`, when given, bounds the time from the
  // header to the frame's last byte (TimedOut, header filled in): a peer cannot hold a started
  // frame for ever. A payload over `largestPayload` is not read; neither is one `admit` refuses.
  Frame Next(int64_t largestPayload, std::optional<Clock::time_point> deadline, bool wholeFrame = false,
             std::optional<std::chrono::milliseconds> restTimeout = std::nullopt, const Admission& admit = {});
  // True when a whole frame (header and payload) is already in the buffer, so that Next returns it
  // without waiting: what one receive brought beyond the frame just read.
  bool HasBufferedFrame() const;
  // True when nothing read is waiting in the buffer (not even part of a frame).
  bool Drained() const { return start_ == end_; }
  // With the buffer drained: reads what arrives within `timeout` (Socket::ReadSomeWithin); false
  // when nothing came. True too when the connection ended, which the next Next reports.
  bool AwaitBytes(std::chrono::milliseconds timeout);
  // Gives the buffer back when it is drained; the next read takes a small one again.
  void Release();
  // Bytes the buffer holds room for (0 while released).
  size_t BufferCapacity() const { return capacity_; }

  static constexpr size_t kFirstReadBuffer = 2048;
  // A little over the largest handshake frame, so that a handshake is read through the buffer.
  static constexpr size_t kLargestReadBuffer = 64 * 1024 + 64;

 private:
  bool Fill(std::optional<Clock::time_point> deadline, bool& timedOut);
  // Makes room for `bytes` from start_ on, moving what is buffered to the front and growing the
  // buffer as far as kLargestReadBuffer.
  void MakeRoom(size_t bytes);

  Socket& socket_;
  StreamPool& streams_;
  std::unique_ptr<uint8_t[]> buffer_;  // not zero-filled: a page is touched only when it is read into
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

// One gathered write of header and payload.
bool WriteFrame(Socket& socket, FrameType type, uint32_t callId, const uint8_t* payload, size_t size);
// One write of header and stream. When the caller holds the only reference the header goes into
// the stream's headroom, so that header and payload leave in one plain write; a stream shared with
// others (a reply a stub keeps and returns to many) is not written to and goes out gathered.
bool WriteFrame(Socket& socket, FrameType type, uint32_t callId, const std::shared_ptr<ByteStream>& payload);

// Frames that leave in one gathered write, in the order added (the same bytes as one WriteFrame
// each). Like WriteFrame, a payload only the batch holds carries its header in its headroom.
class FrameBatch {
 public:
  // `payload` may be null: a frame without payload.
  void Add(FrameType type, uint32_t callId, std::shared_ptr<ByteStream> payload);
  bool Empty() const { return frames_.empty(); }
  size_t Count() const { return frames_.size(); }
  // Header and payload bytes of all frames.
  size_t Bytes() const { return bytes_; }
  bool Write(Socket& socket);
  // Hands every payload to `release` (a free list) and empties the batch for reuse.
  template <typename Release>
  void Clear(Release&& release) {
    for (auto& frame : frames_) {
      if (frame.payload) {
        release(std::move(frame.payload));
      }
    }
    frames_.clear();
    bytes_ = 0;
  }

 private:
  struct Pending {
    FrameType type;
    uint32_t callId;
    std::shared_ptr<ByteStream> payload;
    std::array<uint8_t, kFrameHeaderSize> header;  // when the payload's headroom is not ours
  };
  std::vector<Pending> frames_;
  std::vector<ConstBuffer> buffers_;
  size_t bytes_ = 0;
};

}  // namespace zyk::proglibs::ipc2::detail
