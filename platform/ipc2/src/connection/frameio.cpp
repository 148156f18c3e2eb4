// SPDX-License-Identifier: MIT
#include "connection/frameio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zyk::proglibs::ipc2::detail {

namespace {
// A little over the largest handshake frame, so a handshake is always read through the buffer.
constexpr size_t kReadBufferSize = 64 * 1024 + 64;

// True when the socket is readable before the deadline. One wait is capped by the transport (a
// poll takes an int), so a far deadline takes several waits.
bool WaitReadableUntil(Socket& socket, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    if (socket.WaitReadable(left)) {
      return true;
    }
  }
}
}  // namespace

Clock::time_point DeadlineAfter(int64_t ms) {
  const Clock::time_point now = Clock::now();
  if (ms <= 0) {
    return now;
  }
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  return ms >= room ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
}

FrameReader::FrameReader(Socket& socket, StreamPool& streams)
    : socket_(socket), streams_(streams), buffer_(kReadBufferSize) {}

bool FrameReader::Fill(std::optional<Clock::time_point> deadline, bool& timedOut) {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0 && end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (deadline && !WaitReadableUntil(socket_, *deadline)) {
    timedOut = true;
    return false;
  }
  const size_t n = socket_.ReadSome(buffer_.data() + end_, buffer_.size() - end_);
  end_ += n;
  return n > 0;
}

Frame FrameReader::Next(int64_t largestPayload, std::optional<Clock::time_point> deadline, bool wholeFrame) {
  Frame frame;
  bool timedOut = false;
  while (end_ - start_ < static_cast<size_t>(kFrameHeaderSize)) {
    // The deadline bounds only the wait for a frame to begin, unless the whole frame is bounded.
    const bool begun = end_ > start_;
    if (!Fill(begun && !wholeFrame ? std::nullopt : deadline, timedOut)) {
      frame.status = timedOut ? Frame::Status::TimedOut : Frame::Status::Closed;
      return frame;
    }
  }
  frame.header = ReadFrameHeader(buffer_.data() + start_);
  if (!IsKnownFrameType(frame.header.type)) {
    frame.status = Frame::Status::UnknownType;
    return frame;
  }
  // A stream holds at most 2^31 - 1 bytes, whatever the setting allows.
  if (static_cast<int64_t>(frame.header.payloadLength) > std::min<int64_t>(largestPayload, INT32_MAX)) {
    frame.status = Frame::Status::TooLarge;
    return frame;
  }
  start_ += kFrameHeaderSize;
  const auto length = static_cast<int32_t>(frame.header.payloadLength);
  auto payload = streams_.Take(length);
  uint8_t* out = payload->Extend(length);
  size_t copied = 0;
  const size_t total = frame.header.payloadLength;
  while (copied < total) {
    if (start_ == end_) {
      if (total - copied >= buffer_.size()) {
        // Large payloads go straight into the stream.
        const size_t n = socket_.ReadSome(out + copied, total - copied);
        if (n == 0) {
          frame.status = Frame::Status::Closed;
          return frame;
        }
        copied += n;
        continue;
      }
      if (wholeFrame && deadline && !WaitReadableUntil(socket_, *deadline)) {
        frame.status = Frame::Status::TimedOut;
        return frame;
      }
      if (!Fill(std::nullopt, timedOut)) {
        frame.status = Frame::Status::Closed;
        return frame;
      }
    }
    const size_t n = std::min(end_ - start_, total - copied);
    std::memcpy(out + copied, buffer_.data() + start_, n);
    start_ += n;
    copied += n;
  }
  frame.status = Frame::Status::Ok;
  frame.payload = std::move(payload);
  return frame;
}

bool WriteFrame(Socket& socket, FrameType type, uint32_t callId, const uint8_t* payload, size_t size) {
  uint8_t header[kFrameHeaderSize];
  WriteFrameHeader(header, static_cast<uint32_t>(size), type, callId);
  return socket.WriteAll(header, sizeof(header), payload, size);
}

bool WriteFrame(Socket& socket, FrameType type, uint32_t callId, const std::shared_ptr<ByteStream>& payload) {
  static_assert(ByteStream::kHeadroom >= kFrameHeaderSize, "the frame header must fit in a stream's headroom");
  const auto size = static_cast<size_t>(payload->Size());
  if (payload.use_count() != 1) {
    return WriteFrame(socket, type, callId, payload->Data(), size);
  }
  uint8_t* frame = payload->HeadroomEnd() - kFrameHeaderSize;
  WriteFrameHeader(frame, static_cast<uint32_t>(size), type, callId);
  return socket.WriteAll(frame, kFrameHeaderSize + size);
}

}  // namespace zyk::proglibs::ipc2::detail
