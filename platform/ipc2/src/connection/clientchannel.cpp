// SPDX-License-Identifier: MIT
#include "connection/clientchannel.h"

#include "base/runtimetrace.h"
#include "connection/handshake.h"
#include "ipc2/error.h"

#include <exception>
#include <new>

namespace zyk::proglibs::ipc2::detail {

ClientChannel::Opened ClientChannel::Open(const Endpoint& endpoint, const std::string& component,
                                          const std::vector<std::string>& modules, const Settings& settings,
                                          std::shared_ptr<StreamPool> streams) {
  auto channel =
      std::make_shared<ClientChannel>(ConnectTo(endpoint, settings), endpoint.Text(), settings, std::move(streams));
  ModuleIds moduleIds = ShakeHandsAsClient(*channel->socket_, channel->reader_, channel->peerName_, component, modules,
                                           settings.handshakeTimeoutMs);
  channel->reader_.Release();  // until the first call
  return Opened{std::move(channel), std::move(moduleIds)};
}

ClientChannel::ClientChannel(std::unique_ptr<Socket> socket, std::string peerName, const Settings& settings,
                             std::shared_ptr<StreamPool> streams)
    : socket_(std::move(socket)),
      peerName_(std::move(peerName)),
      streams_(std::move(streams)),
      reader_(*socket_, *streams_),
      largestFrame_(settings.maxFrameBytes),
      callTimeoutMs_(settings.callTimeoutMs) {}

ClientChannel::~ClientChannel() = default;

std::shared_ptr<ByteStream> ClientChannel::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  if (!request) {
    throw Error("Send on " + peerName_ + " needs a request stream");
  }
  if (request->Size() > largestFrame_) {
    throw Error("request of " + std::to_string(request->Size()) + " bytes exceeds the largest frame of " +
                std::to_string(largestFrame_) + " bytes");
  }
  Call call;
  std::unique_lock lock(mutex_);
  if (lost_) {
    return nullptr;
  }
  call.id = nextCallId_++;
  if (nextCallId_ == 0) {
    nextCallId_ = 1;
  }
  // Whatever may run out of memory happens before the call is on a list: from there on nothing
  // throws, so no list keeps a call this stack has left.
  if (idleWakes_.empty()) {
    wakes_.push_back(std::make_unique<std::condition_variable>());
    idleWakes_.reserve(wakes_.size());
    idleWakes_.push_back(wakes_.back().get());
  }
  calls_.reserve(calls_.size() + 1);
  queued_.reserve(queued_.size() + 1);
  call.wake = idleWakes_.back();
  idleWakes_.pop_back();
  // The request is the runtime's from here: once written, the stream serves a later message.
  call.request = std::move(request);
  if (waitForReply) {
    calls_.push_back(&call);
  }
  queued_.push_back(&call);
  if (!writing_) {
    WriteQueuedLocked(lock);
  }
  std::optional<Clock::time_point> deadline;
  if (waitForReply && callTimeoutMs_ > 0) {
    deadline = DeadlineAfter(callTimeoutMs_);
  }
  bool timedOut = false;
  while (waitForReply && !call.done && !lost_) {
    if (deadline && Clock::now() >= *deadline) {
      timedOut = true;
      break;
    }
    if (reading_) {
      if (deadline) {
        call.wake->wait_until(lock, *deadline);
      } else {
        call.wake->wait(lock);
      }
      continue;
    }
    // Nobody reads: this caller becomes the reader until its own reply is in.
    reading_ = true;
    while (!call.done && !lost_) {
      lock.unlock();
      WakeCollected();
      Frame frame;  // Closed unless read
      try {
        frame = reader_.Next(largestFrame_, deadline);
      } catch (const std::exception& e) {
        // No memory for a payload: the connection is lost for every caller, not just this one.
        IPC2_TRACE("ClientChannel::Send", "lost " + peerName_ + ": " + e.what());
      }
      lock.lock();
      if (frame.status == Frame::Status::TimedOut) {
        timedOut = !call.done;
        break;
      }
      bool delivered = DeliverLocked(frame, call);
      // The other replies the same receive brought, without waiting and in the same hold of the lock.
      while (delivered && reader_.HasBufferedFrame()) {
        try {
          frame = reader_.Next(largestFrame_, deadline);
        } catch (const std::exception& e) {
          IPC2_TRACE("ClientChannel::Send", "lost " + peerName_ + ": " + e.what());
          frame = Frame{};
        }
        delivered = DeliverLocked(frame, call);
      }
      if (!delivered) {
        LoseLocked();
      }
    }
    if (!toWake_.empty()) {
      lock.unlock();
      WakeCollected();
      lock.lock();
    }
    // Nobody else waits for a reply: the connection is idle, and its read buffer goes back.
    if (calls_.empty()) {
      reader_.Release();
    }
    reading_ = false;
    break;
  }
  TakeCallLocked(call.id);
  if (timedOut && !call.done && !lost_) {
    // The reply may still come, or never: the call's outcome is unknown, and so is whether later
    // calls on this connection would be answered. The connection is closed, so that no caller
    // takes an unanswered call for an answered one.
    IPC2_TRACE("ClientChannel::Send", "call " + std::to_string(call.id) + " on " + peerName_ + " got no reply within " +
                                          std::to_string(callTimeoutMs_) +
                                          " ms (IPC2_CALL_TIMEOUT_MS); the connection is closed");
    LoseLocked();
  }
  // The writer comes back to every request it took: only then may the call (on this stack) end.
  while (!call.sent) {
    call.waitingForSent = true;
    call.wake->wait(lock);
  }
  idleWakes_.push_back(call.wake);
  std::condition_variable* nextReader = NextReaderLocked();
  lock.unlock();
  if (nextReader != nullptr) {
    nextReader->notify_one();
  }
  return call.done ? std::move(call.reply) : nullptr;
}

void ClientChannel::WriteQueuedLocked(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  while (!queued_.empty() && !lost_) {
    writingCalls_.swap(queued_);
    lock.unlock();
    bool written = false;
    try {
      for (Call* taken : writingCalls_) {
        outgoing_.Add(FrameType::Request, taken->id, std::move(taken->request));
      }
      written = outgoing_.Write(*socket_);
    } catch (const std::exception& e) {
      // No memory for the batch: the connection is lost for every caller, as for a payload.
      IPC2_TRACE("ClientChannel::Send", "lost " + peerName_ + ": " + e.what());
    }
    outgoing_.Clear([&](std::shared_ptr<ByteStream> request) { streams_->Give(std::move(request)); });
    lock.lock();
    for (Call* taken : writingCalls_) {
      taken->sent = true;
      if (taken->waitingForSent) {
        taken->wake->notify_one();
      }
    }
    writingCalls_.clear();
    if (!written) {
      LoseLocked();
    }
  }
  writing_ = false;
}

bool ClientChannel::DeliverLocked(Frame& frame, const Call& self) {
  const bool isAnswer = frame.header.type == static_cast<uint8_t>(FrameType::Reply) ||
                        frame.header.type == static_cast<uint8_t>(FrameType::NoReply);
  if (frame.status != Frame::Status::Ok || !isAnswer) {
    return false;
  }
  Call* owner = TakeCallLocked(frame.header.callId);
  if (owner == nullptr) {
    // Nobody waits for it (a request sent without waiting): dropped.
    streams_->Give(std::move(frame.payload));
    return true;
  }
  if (frame.header.type == static_cast<uint8_t>(FrameType::Reply)) {
    owner->reply = std::move(frame.payload);
  }
  owner->done = true;
  if (owner != &self) {
    try {
      toWake_.push_back(owner->wake);
    } catch (const std::bad_alloc&) {
      owner->wake->notify_one();  // now, under the lock, rather than not at all
    }
  }
  return true;
}

void ClientChannel::WakeCollected() {
  for (std::condition_variable* wake : toWake_) {
    wake->notify_one();
  }
  toWake_.clear();
}

ClientChannel::Call* ClientChannel::TakeCallLocked(uint32_t callId) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (calls_[i]->id == callId) {
      Call* found = calls_[i];
      calls_[i] = calls_.back();
      calls_.pop_back();
      return found;
    }
  }
  return nullptr;
}

void ClientChannel::LoseLocked() {
  if (lost_) {
    return;
  }
  lost_ = true;
  socket_->Shutdown();
  for (Call* waiting : calls_) {
    waiting->wake->notify_one();
  }
  // Requests the writer has not taken are never sent.
  for (Call* queued : queued_) {
    queued->request.reset();
    queued->sent = true;
    queued->wake->notify_one();
  }
  queued_.clear();
}

std::condition_variable* ClientChannel::NextReaderLocked() const {
  return !reading_ && !calls_.empty() ? calls_.front()->wake : nullptr;
}

bool ClientChannel::IsConnected() const {
  std::lock_guard lock(mutex_);
  return !lost_;
}

void ClientChannel::Close() {
  std::lock_guard lock(mutex_);
  LoseLocked();
}

}  // namespace zyk::proglibs::ipc2::detail
