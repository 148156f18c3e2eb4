// SPDX-License-Identifier: MIT
#include "connection/frameio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zyk::proglibs::ipc2::detail {

namespace {

// True when the socket is readable before the deadline. One wait is capped by the transport (a
// poll takes an int), so a far deadline takes several waits.
bool WaitReadableUntil(Socket& socket, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew for each wait and rounded down to whole milliseconds: with 0.7 ms left the
    // result is 0 and the wait counts as over.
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
  // Compared in milliseconds before adding, because the sum could overflow the clock's finer unit.
  // INT64_MAX ms thus gives time_point::max(), which Next takes as no limit.
  return ms >= room ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
}

// Keeps references only: the socket and the pool must outlive the reader.
FrameReader::FrameReader(Socket& socket, StreamPool& streams) : socket_(socket), streams_(streams) {}

void FrameReader::Release() {
  // Unread bytes keep the buffer alive; they may be the start of the next frame.
  if (start_ == end_) {
    buffer_.reset();
    capacity_ = 0;
    start_ = end_ = 0;
  }
}

// Callers ask for at most kLargestReadBuffer, since growth stops there. With capacity 2048, start_
// 2000 and end_ 2040, a request for 100 bytes moves the 40 unread ones to the front; one for 3000
// allocates 4096, twice the old capacity. Pointers into the buffer do not survive either case.
void FrameReader::MakeRoom(size_t bytes) {
  const size_t buffered = end_ - start_;
  if (bytes <= capacity_ - start_) {
    return;
  }
  if (bytes <= capacity_) {
    // memmove, because the old and new places may overlap.
    std::memmove(buffer_.get(), buffer_.get() + start_, buffered);
  } else {
    const size_t grown = std::min(std::max({bytes, 2 * capacity_, kFirstReadBuffer}), kLargestReadBuffer);
    std::unique_ptr<uint8_t[]> larger(new uint8_t[grown]);
    if (buffered > 0) {
      std::memcpy(larger.get(), buffer_.get() + start_, buffered);
    }
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
  start_ = 0;
  end_ = buffered;
}

// Does one read and appends it to what is buffered. False with `timedOut` set means the deadline
// passed; false without it means the read brought 0 bytes, the end of the connection.
bool FrameReader::Fill(std::optional<Clock::time_point> deadline, bool& timedOut) {
  if (start_ == end_) {
    start_ = end_ = 0;
  }
  if (capacity_ == 0) {
    MakeRoom(kFirstReadBuffer);
  } else if (end_ == capacity_) {
    // The buffer is full to its end with a partial header. Asking for one byte more than is unread
    // makes MakeRoom shift it to the front: 5 bytes at 2043 of 2048 move to 0 and leave 2043 free.
    // Otherwise the read would have no room.
    MakeRoom(end_ - start_ + 1);
  }
  if (deadline && !WaitReadableUntil(socket_, *deadline)) {
    timedOut = true;
    return false;
  }
  const size_t n = socket_.ReadSome(buffer_.get() + end_, capacity_ - end_);
  end_ += n;
  return n > 0;
}

bool FrameReader::AwaitBytes(std::chrono::milliseconds timeout) {
  if (start_ != end_) {
    return true;
  }
  start_ = end_ = 0;
  if (capacity_ == 0) {
    MakeRoom(kFirstReadBuffer);
  }
  // No value means nothing came in time. A value of 0 is the connection's end: the buffer stays
  // drained, and the read in the next Next meets the end again.
  const auto n = socket_.ReadSomeWithin(buffer_.get(), capacity_, timeout);
  if (!n) {
    return false;
  }
  end_ = *n;
  return true;
}

bool FrameReader::HasBufferedFrame() const {
  const size_t buffered = end_ - start_;
  if (buffered < static_cast<size_t>(kFrameHeaderSize)) {
    return false;
  }
  const FrameHeader header = ReadFrameHeader(buffer_.get() + start_);
  // The check above keeps this subtraction from wrapping below zero. Type and size limits are left
  // to Next, which reports a bad header without waiting either.
  return buffered - kFrameHeaderSize >= header.payloadLength;
}

// Collects a header, checks it, then fills a pooled stream first from the buffer and then from the
// socket. A frame turned down for its type, its size or by `admit` leaves its header unconsumed,
// so the reader does not move past it.
Frame FrameReader::Next(int64_t largestPayload, std::optional<Clock::time_point> deadline, bool wholeFrame,
                        std::optional<std::chrono::milliseconds> restTimeout, const Admission& admit) {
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
  frame.header = ReadFrameHeader(buffer_.get() + start_);
  if (!IsKnownFrameType(frame.header.type)) {
    frame.status = Frame::Status::UnknownType;
    return frame;
  }
  // A stream holds at most 2^31 - 1 bytes, whatever the setting allows.
  if (static_cast<int64_t>(frame.header.payloadLength) > std::min<int64_t>(largestPayload, INT32_MAX)) {
    frame.status = Frame::Status::TooLarge;
    return frame;
  }
  // When the rest of the frame must have arrived (no limit: the farthest time there is).
  Clock::time_point restDeadline = Clock::time_point::max();
  if (wholeFrame && deadline) {
    restDeadline = *deadline;
  } else if (!wholeFrame && restTimeout) {
    // The time starts here, with the header complete, so idle time before the frame does not
    // count.
    restDeadline = DeadlineAfter(restTimeout->count());
  }
  const bool restBounded = restDeadline != Clock::time_point::max();
  // Asked before a stream is taken, so a refused payload costs no memory. Any wait inside `admit`
  // uses up the same time that the payload has to arrive.
  if (admit && !admit(frame.header.payloadLength, restDeadline)) {
    frame.status = Frame::Status::NotAdmitted;
    return frame;
  }
  // A frame that fits the largest buffer is read through it (which grows to hold it), so that the
  // frames arriving with it come in the same reads.
  const size_t frameBytes = kFrameHeaderSize + size_t{frame.header.payloadLength};
  if (frameBytes <= kLargestReadBuffer) {
    MakeRoom(frameBytes);
  }
  // Only after MakeRoom, whose count of bytes includes the header at start_.
  start_ += kFrameHeaderSize;
  const auto length = static_cast<int32_t>(frame.header.payloadLength);
  auto payload = streams_.Take(length);
  uint8_t* out = payload->Extend(length);
  size_t copied = 0;
  const size_t total = frame.header.payloadLength;
  while (copied < total) {
    if (start_ == end_) {
      // Waits only with the buffer empty, so bytes already received are used even after the
      // deadline.
      if (restBounded && !WaitReadableUntil(socket_, restDeadline)) {
        frame.status = Frame::Status::TimedOut;
        return frame;
      }
      // Example: 100000 bytes of payload, capacity 2048, 1000 already buffered. Those are copied,
      // the next 99000 are read directly, and once fewer than 2048 are missing Fill takes over,
      // which may also bring in the start of the next frame. The direct read asks for no more than
      // this payload lacks.
      if (total - copied >= capacity_) {
        // Large payloads go straight into the stream.
        const size_t n = socket_.ReadSome(out + copied, total - copied);
        if (n == 0) {
          frame.status = Frame::Status::Closed;
          return frame;
        }
        copied += n;
        continue;
      }
      // Needs no deadline: the wait above has already seen the socket readable, or there is no
      // limit.
      if (!Fill(std::nullopt, timedOut)) {
        frame.status = Frame::Status::Closed;
        return frame;
      }
    }
    // What lies beyond this payload stays buffered for the next call.
    const size_t n = std::min(end_ - start_, total - copied);
    std::memcpy(out + copied, buffer_.get() + start_, n);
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
  // With another holder, writing into the headroom could disturb a write of the same stream on
  // another thread.
  if (payload.use_count() != 1) {
    return WriteFrame(socket, type, callId, payload->Data(), size);
  }
  // The header ends exactly where the payload begins, so both form one contiguous block.
  uint8_t* frame = payload->HeadroomEnd() - kFrameHeaderSize;
  WriteFrameHeader(frame, static_cast<uint32_t>(size), type, callId);
  return socket.WriteAll(frame, kFrameHeaderSize + size);
}

void FrameBatch::Add(FrameType type, uint32_t callId, std::shared_ptr<ByteStream> payload) {
  // Counted before the payload is moved into the list.
  bytes_ += kFrameHeaderSize + (payload ? static_cast<size_t>(payload->Size()) : 0);
  frames_.push_back(Pending{type, callId, std::move(payload), {}});
}

// The buffers point into frames_ and its payloads, so neither may change until the write returns.
// The frames stay in the batch afterwards; Clear empties it.
bool FrameBatch::Write(Socket& socket) {
  buffers_.clear();
  for (auto& frame : frames_) {
    const size_t size = frame.payload ? static_cast<size_t>(frame.payload->Size()) : 0;
    if (frame.payload && frame.payload.use_count() == 1) {
      uint8_t* start = frame.payload->HeadroomEnd() - kFrameHeaderSize;
      WriteFrameHeader(start, static_cast<uint32_t>(size), frame.type, frame.callId);
      buffers_.push_back(ConstBuffer{start, kFrameHeaderSize + size});
      continue;
    }
    // Built inside the frame's own entry, since a local array would be gone before the write
    // below.
    WriteFrameHeader(frame.header.data(), static_cast<uint32_t>(size), frame.type, frame.callId);
    buffers_.push_back(ConstBuffer{frame.header.data(), frame.header.size()});
    if (size > 0) {
      buffers_.push_back(ConstBuffer{frame.payload->Data(), size});
    }
  }
  // A lone frame goes the way WriteFrame sends it: the common case of one call pays no gathering.
  if (buffers_.size() == 1) {
    return socket.WriteAll(buffers_[0].data, buffers_[0].size);
  }
  // Either one frame with a separate header or two frames of one block each; the order of the
  // bytes is right in both cases.
  if (buffers_.size() == 2) {
    return socket.WriteAll(buffers_[0].data, buffers_[0].size, buffers_[1].data, buffers_[1].size);
  }
  return socket.WriteGathered(buffers_.data(), buffers_.size());
}

}  // namespace zyk::proglibs::ipc2::detail
