// SPDX-License-Identifier: MIT
#include "connection/clientchannel.h"

#include "base/runtimetrace.h"
#include "ipc2/error.h"

#include <exception>
#include <new>

namespace zyk::proglibs::ipc2::detail {

ClientChannel::Opened ClientChannel::Open(const Endpoint& endpoint, const std::string& component,
                                          const std::vector<std::string>& modules, const Settings& settings,
                                          std::shared_ptr<StreamPool> streams) {
  std::unique_ptr<Socket> socket = ConnectTo(endpoint, settings);
  // Checked before the Hello: a server of another user learns nothing, not even the modules.
  if (auto refusal = RefusalOfServer(socket->Peer())) {
    IPC2_TRACE("ClientChannel::Open", "refused the server at " + endpoint.Text() + ": " + *refusal);
    throw ConnectError("refusing to connect to " + endpoint.Text() + ": " + *refusal);
  }
  auto channel = std::make_shared<ClientChannel>(std::move(socket), endpoint.Text(), settings, std::move(streams));
  ModuleIds moduleIds = channel->Handshake(component, modules, settings.handshakeTimeoutMs);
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

ModuleIds ClientChannel::Handshake(const std::string& component, const std::vector<std::string>& modules,
                                   int64_t timeoutMs) {
  if (modules.size() > 255) {
    throw ConnectError("cannot connect to " + peerName_ + ": " + std::to_string(modules.size()) +
                       " modules given, at most 255 allowed");
  }
  const std::vector<uint8_t> hello = EncodeHello(Hello{kRuntimeProtocolVersion, component, modules});
  // A server that refuses (another user, a full server) may write its Refusal and close before the
  // Hello is through: a failed write is not the end, the Refusal may still be waiting to be read.
  const bool helloWritten = WriteFrame(*socket_, FrameType::Hello, 0, hello.data(), hello.size());
  Frame frame = reader_.Next(kLargestHandshakeFrame, DeadlineAfter(timeoutMs), true);
  switch (frame.status) {
    case Frame::Status::Ok:
      break;
    case Frame::Status::TimedOut:
      throw ConnectError("cannot connect to " + peerName_ +
                         ": the server accepted the connection but did not complete the handshake within " +
                         std::to_string(timeoutMs) + " ms");
    case Frame::Status::Closed:
      if (const std::string failure = socket_->Failure(); !failure.empty()) {
        throw ConnectError("cannot connect to " + peerName_ + ": " + failure);
      }
      throw ConnectError("cannot connect to " + peerName_ +
                         (helloWritten ? ": the server closed the connection during the handshake"
                                       : ": the connection closed during the handshake"));
    default:
      throw ConnectError("cannot connect to " + peerName_ + ": the server's handshake answer is not valid");
  }
  const uint8_t* payload = frame.payload->Data();
  const auto size = static_cast<size_t>(frame.payload->Size());
  try {
    if (frame.header.type == static_cast<uint8_t>(FrameType::Refusal)) {
      throw ConnectError("server refused: " + DecodeRefusal(payload, size) + " (" + peerName_ + ")");
    }
    if (frame.header.type != static_cast<uint8_t>(FrameType::Welcome)) {
      throw ConnectError("cannot connect to " + peerName_ + ": the server answered the handshake with frame type " +
                         std::to_string(frame.header.type));
    }
    Welcome welcome = DecodeWelcome(payload, size);
    if (welcome.component != component) {
      throw ConnectError("cannot connect to " + peerName_ + ": the server there serves " + welcome.component +
                         ", not " + component);
    }
    if (welcome.moduleIds.size() != modules.size()) {
      throw ConnectError("cannot connect to " + peerName_ + ": the server gave ids for " +
                         std::to_string(welcome.moduleIds.size()) + " of " + std::to_string(modules.size()) +
                         " modules");
    }
    for (size_t i = 0; i < modules.size(); ++i) {
      if (welcome.moduleIds[i].first != modules[i]) {
        throw ConnectError("cannot connect to " + peerName_ + ": the server answered for module " +
                           welcome.moduleIds[i].first + " instead of " + modules[i]);
      }
    }
    return std::move(welcome.moduleIds);
  } catch (const ProtocolError& e) {
    throw ConnectError("cannot connect to " + peerName_ + ": " + e.what());
  }
}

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
