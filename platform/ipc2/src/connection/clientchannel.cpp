// SPDX-License-Identifier: MIT
#include "connection/clientchannel.h"

#include "base/runtimetrace.h"
#include "connection/handshake.h"
#include "ipc2/error.h"

#include <chrono>
#include <exception>
#include <new>

namespace zyk::proglibs::ipc2::detail {

namespace {

// How long one step of the watcher reads or waits: also how long it may hold on to a channel whose
// last user has let go, before the connection closes.
constexpr int64_t kWatchStepMs = 200;

// Takes the channel's lock, trying for a short while before sleeping on it: callers hold it for a
// few pointer moves at a time, and a thread put to sleep on a lock costs a wake-up of its own.
void Acquire(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 100; ++i) {
    if (lock.try_lock()) {
      return;
    }
    CpuRelax();
  }
  lock.lock();
}

// A peer's reason as one line of a message: control bytes become spaces.
std::string OneLine(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      c = ' ';
    }
  }
  return text;
}

std::string ReasonIn(const ByteStream& payload) {
  try {
    return OneLine(DecodeReason(payload.Data(), static_cast<size_t>(payload.Size())));
  } catch (const ProtocolError& e) {
    return std::string("(its reason does not decode: ") + e.what() + ")";
  }
}

}  // namespace

ClientChannel::Opened ClientChannel::Open(const Endpoint& endpoint, const std::string& component,
                                          const std::vector<std::string>& modules, const Settings& settings,
                                          std::shared_ptr<StreamPool> streams) {
  auto channel =
      std::make_shared<ClientChannel>(ConnectTo(endpoint, settings), endpoint.Text(), settings, std::move(streams));
  Welcomed welcomed = ShakeHandsAsClient(*channel->socket_, channel->reader_, channel->peerName_, component, modules,
                                         settings.handshakeTimeoutMs);
  channel->SetServerForm(welcomed.serverSendsReasons, welcomed.serverLargestFrame);
  channel->reader_.Release();  // until the first call
  return Opened{std::move(channel), std::move(welcomed.moduleIds)};
}

ClientChannel::ClientChannel(std::unique_ptr<Socket> socket, std::string peerName, const Settings& settings,
                             std::shared_ptr<StreamPool> streams)
    : socket_(std::move(socket)),
      peerName_(std::move(peerName)),
      streams_(std::move(streams)),
      reader_(*socket_, *streams_),
      largestFrame_(settings.maxFrameBytes),
      callTimeoutMs_(settings.callTimeoutMs) {}

ClientChannel::~ClientChannel() {
  // The watcher holds the channel only within a step, so it is between two steps or ending now;
  // or this is its own thread, letting go of the channel at the end of a step.
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
}

std::shared_ptr<ByteStream> ClientChannel::Send(std::shared_ptr<ByteStream> request, bool waitForReply,
                                                bool refuseOverServerLimit, Unanswered* whyNone) {
  if (!request) {
    throw Error("Send on " + peerName_ + " needs a request stream");
  }
  if (request->Size() > largestFrame_) {
    const std::string sizes = "request of " + std::to_string(request->Size()) + " bytes exceeds the largest frame of " +
                              std::to_string(largestFrame_) + " bytes (IPC2_MAX_FRAME_BYTES)";
    throw CallError(CallError::Cause::NotSent, peerName_, "the " + sizes + " of this process", sizes);
  }
  if (refuseOverServerLimit && ExceedsServerLimit(request->Size())) {
    if (whyNone) {
      const std::string sizes = "request of " + std::to_string(request->Size()) +
                                " bytes exceeds the largest frame of " + std::to_string(serverLargestFrame_) + " bytes";
      *whyNone = {CallError::Cause::NotSent, "the " + sizes + " the server accepts",
                  sizes + " that " + peerName_ + " accepts; it was not sent"};
    }
    streams_->Give(std::move(request));
    return nullptr;
  }
  Call call;
  std::unique_lock lock(mutex_, std::defer_lock);
  Acquire(lock);
  if (lost_) {
    if (whyNone) {
      *whyNone = {CallError::Cause::ConnectionLost, lostReason_,
                  "the connection to " + peerName_ + " was lost: " + lostReason_};
    }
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
  bool spun = false;  // once per call: a caller still waiting after its spin sleeps
  while (waitForReply && !call.done && !lost_) {
    if (deadline && Clock::now() >= *deadline) {
      timedOut = true;
      break;
    }
    if (reading_) {
      if (!spun) {
        spun = true;
        if (TrySpin(call, lock, deadline)) {
          continue;
        }
      }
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
      std::string readFailure;
      if (!reader_.HasBufferedFrame()) {
        readerSpin_.Spin([this] { return socket_->WaitReadable(0); }, deadline);
      }
      try {
        frame = reader_.Next(largestFrame_, deadline);
      } catch (const std::exception& e) {
        // No memory for a payload: the connection is lost for every caller, not just this one.
        readFailure = std::string("cannot read a reply: ") + e.what();
        IPC2_TRACE("ClientChannel::Send", "lost " + peerName_ + ": " + e.what());
      }
      Acquire(lock);
      if (frame.status == Frame::Status::TimedOut) {
        timedOut = !call.done;
        break;
      }
      if (!readFailure.empty()) {
        LoseLocked(readFailure);
      }
      bool delivered = DeliverLocked(frame, &call);
      // The other replies the same receive brought, without waiting and in the same hold of the lock.
      while (delivered && reader_.HasBufferedFrame()) {
        try {
          frame = reader_.Next(largestFrame_, deadline);
        } catch (const std::exception& e) {
          IPC2_TRACE("ClientChannel::Send", "lost " + peerName_ + ": " + e.what());
          LoseLocked(std::string("cannot read a reply: ") + e.what());
          frame = Frame{};
        }
        delivered = DeliverLocked(frame, &call);
      }
      if (!delivered) {
        LoseLocked(LossReason(frame));
      }
    }
    if (!toWake_.empty()) {
      lock.unlock();
      WakeCollected();
      Acquire(lock);
    }
    // Nobody else waits for a reply: the connection is idle, and its read buffer goes back.
    if (calls_.empty()) {
      reader_.Release();
    }
    reading_ = false;
    break;
  }
  TakeCallLocked(call.id);
  const bool thisCallTimedOut = timedOut && !call.done && !lost_;
  if (thisCallTimedOut) {
    // The reply may still come, or never: the call's outcome is unknown, and so is whether later
    // calls on this connection would be answered. The connection is closed, so that no caller
    // takes an unanswered call for an answered one.
    IPC2_TRACE("ClientChannel::Send", "call " + std::to_string(call.id) + " on " + peerName_ + " got no reply within " +
                                          std::to_string(callTimeoutMs_) +
                                          " ms (IPC2_CALL_TIMEOUT_MS); the connection is closed");
    LoseLocked("a call got no reply within " + std::to_string(callTimeoutMs_) + " ms (IPC2_CALL_TIMEOUT_MS)");
  }
  // The writer comes back to every request it took: only then may the call (on this stack) end.
  while (!call.sent) {
    call.waitingForSent = true;
    call.wake->wait(lock);
  }
  idleWakes_.push_back(call.wake);
  if (waitForReply && whyNone && (!call.done || call.noReply)) {
    if (call.noReply) {
      const std::string said = !serverSendsReasons_         ? " (the server does not say why)"
                               : call.noReplyReason.empty() ? ""
                                                            : ": " + call.noReplyReason;
      *whyNone = {CallError::Cause::NoReply, call.noReplyReason, peerName_ + " gave no reply" + said};
    } else if (thisCallTimedOut) {
      const std::string within = " within " + std::to_string(callTimeoutMs_) + " ms (IPC2_CALL_TIMEOUT_MS)";
      *whyNone = {CallError::Cause::TimedOut, "no reply" + within,
                  "no reply from " + peerName_ + within + "; the connection is closed"};
    } else {
      *whyNone = {CallError::Cause::ConnectionLost, lostReason_,
                  "the connection to " + peerName_ + " was lost: " + lostReason_};
    }
  }
  std::condition_variable* nextReader = NextReaderLocked();
  if (watching_ && calls_.empty() && !reading_) {
    watcherWake_.notify_one();  // idle again: the watcher reads
  }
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
    std::string failure;
    try {
      for (Call* taken : writingCalls_) {
        outgoing_.Add(FrameType::Request, taken->id, std::move(taken->request));
      }
      written = outgoing_.Write(*socket_);
    } catch (const std::exception& e) {
      // No memory for the batch: the connection is lost for every caller, as for a payload.
      failure = std::string("cannot write a request: ") + e.what();
      IPC2_TRACE("ClientChannel::Send", "lost " + peerName_ + ": " + e.what());
    }
    outgoing_.Clear([&](std::shared_ptr<ByteStream> request) { streams_->Give(std::move(request)); });
    Acquire(lock);
    for (Call* taken : writingCalls_) {
      taken->sent = true;
      if (taken->waitingForSent) {
        taken->wake->notify_one();
      }
    }
    writingCalls_.clear();
    if (!written) {
      if (failure.empty()) {
        failure = socket_->Failure();
      }
      LoseLocked(failure.empty() ? "the server closed the connection" : failure);
    }
  }
  writing_ = false;
}

bool ClientChannel::DeliverLocked(Frame& frame, const Call* self) {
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
  } else {
    owner->noReply = true;
    // A server of the older form says nothing; a payload from one that did not grant reasons is
    // ignored, as it always was.
    if (serverSendsReasons_) {
      owner->noReplyReason = ReasonIn(*frame.payload);
    }
    streams_->Give(std::move(frame.payload));
  }
  owner->done = true;
  if (owner != self) {
    PokeLocked(*owner, true);
  }
  return true;
}

void ClientChannel::PokeLocked(Call& call, bool later) {
  if (call.spinning) {
    call.poked.store(true, std::memory_order_release);
    return;
  }
  if (later) {
    try {
      toWake_.push_back(call.wake);
      return;
    } catch (const std::bad_alloc&) {
      // now, under the lock, rather than not at all
    }
  }
  call.wake->notify_one();
}

bool ClientChannel::TrySpin(Call& call, std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline) {
  // Everything that can refuse the spin is asked before the lock is let go: once it is, whatever
  // happened meanwhile is to be looked at again.
  const Clock::duration budget = callerSpin_.Budget();
  if (budget <= Clock::duration::zero() || !BriefSpin::JoinSpinners()) {
    return false;
  }
  call.spinning = true;
  call.poked.store(false, std::memory_order_relaxed);
  lock.unlock();
  const bool hit = BriefSpin::SpinFor([&] { return call.poked.load(std::memory_order_acquire); }, budget, deadline);
  BriefSpin::LeaveSpinners();
  Acquire(lock);
  call.spinning = false;
  callerSpin_.Record(hit);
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

std::string ClientChannel::LossReason(const Frame& frame) const {
  const std::string type = std::to_string(frame.header.type);
  switch (frame.status) {
    case Frame::Status::Ok:
      if (frame.header.type == static_cast<uint8_t>(FrameType::Goodbye) && serverSendsReasons_) {
        const std::string reason = ReasonIn(*frame.payload);
        return reason.empty() ? "the server closed the connection" : "the server closed the connection: " + reason;
      }
      return "the server sent frame type " + type + ", which is no answer to a request";
    case Frame::Status::TooLarge:
      return "the server sent a frame of " + std::to_string(frame.header.payloadLength) +
             " bytes, over the largest frame of " + std::to_string(largestFrame_) + " bytes (IPC2_MAX_FRAME_BYTES)";
    case Frame::Status::UnknownType:
      return "the server sent a frame of unknown type " + type;
    default:
      break;
  }
  const std::string failure = socket_->Failure();
  return failure.empty() ? "the server closed the connection" : failure;
}

void ClientChannel::LoseLocked(const std::string& reason) {
  if (lost_) {
    return;
  }
  lost_ = true;
  lostReason_ = reason;
  watcherWake_.notify_all();
  socket_->Shutdown();
  for (Call* waiting : calls_) {
    PokeLocked(*waiting, false);
  }
  // Requests the writer has not taken are never sent.
  for (Call* queued : queued_) {
    queued->request.reset();
    queued->sent = true;
    PokeLocked(*queued, false);
  }
  queued_.clear();
}

std::condition_variable* ClientChannel::NextReaderLocked() {
  if (reading_ || calls_.empty()) {
    return nullptr;
  }
  // One that spins takes over at once; waking one that sleeps costs a wake-up.
  for (Call* waiting : calls_) {
    if (waiting->spinning) {
      waiting->poked.store(true, std::memory_order_release);
      return nullptr;
    }
  }
  return calls_.front()->wake;
}

bool ClientChannel::IsConnected() const {
  std::lock_guard lock(mutex_);
  return !lost_;
}

void ClientChannel::Close() {
  std::lock_guard lock(mutex_);
  LoseLocked("this client closed the connection");
}

std::string ClientChannel::LostReason() const {
  std::lock_guard lock(mutex_);
  return lostReason_;
}

void ClientChannel::OnLost(std::function<void(const std::string& reason)> callback) {
  std::thread ended;  // a watcher that ran every callback of the lost connection and ended
  {
    std::lock_guard lock(mutex_);
    onLost_.push_back(std::move(callback));
    if (watching_) {
      watcherWake_.notify_all();
      return;
    }
    ended = std::move(watcher_);
    try {
      watcher_ = std::thread(&ClientChannel::Watch, weak_from_this());
    } catch (...) {
      onLost_.pop_back();
      throw;
    }
    watching_ = true;
  }
  if (ended.joinable()) {
    ended.join();
  }
}

void ClientChannel::Watch(const std::weak_ptr<ClientChannel>& channel) {
  for (;;) {
    // Held for one step only: a channel nobody else holds goes when the step ends (here, on this
    // thread, whose std::thread the destructor then lets go).
    std::shared_ptr<ClientChannel> held = channel.lock();
    if (!held || !held->WatchStep()) {
      return;
    }
  }
}

bool ClientChannel::WatchStep() {
  std::unique_lock lock(mutex_);
  if (lost_) {
    if (onLost_.empty()) {
      watching_ = false;
      return false;
    }
    std::vector<std::function<void(const std::string&)>> callbacks = std::move(onLost_);
    onLost_.clear();
    const std::string reason = lostReason_;
    lock.unlock();
    for (auto& callback : callbacks) {
      try {
        callback(reason);
      } catch (const std::exception& e) {
        IPC2_TRACE("ClientChannel::OnLost", "a callback for the loss of " + peerName_ + " threw: " + e.what());
      } catch (...) {
        IPC2_TRACE("ClientChannel::OnLost", "a callback for the loss of " + peerName_ + " threw");
      }
    }
    return true;
  }
  if (reading_ || !calls_.empty()) {
    // A caller reads, or is about to: it will notice a loss itself.
    watcherWake_.wait_for(lock, std::chrono::milliseconds(kWatchStepMs));
    return true;
  }
  // Nobody reads: the watcher does, as any reader would, until something arrives or the step ends.
  // Between calls only a goodbye or the end of the connection can arrive; a reply is delivered.
  reading_ = true;
  lock.unlock();
  Frame frame;
  std::string readFailure;
  try {
    frame = reader_.Next(largestFrame_, DeadlineAfter(kWatchStepMs));
  } catch (const std::exception& e) {
    readFailure = std::string("cannot read a reply: ") + e.what();
    IPC2_TRACE("ClientChannel::Watch", "lost " + peerName_ + ": " + e.what());
  }
  lock.lock();
  if (!readFailure.empty()) {
    LoseLocked(readFailure);
  }
  if (frame.status != Frame::Status::TimedOut) {
    bool delivered = DeliverLocked(frame, nullptr);
    while (delivered && reader_.HasBufferedFrame()) {
      try {
        frame = reader_.Next(largestFrame_, std::nullopt);
      } catch (const std::exception& e) {
        LoseLocked(std::string("cannot read a reply: ") + e.what());
        frame = Frame{};
      }
      delivered = DeliverLocked(frame, nullptr);
    }
    if (!delivered) {
      LoseLocked(LossReason(frame));
    }
  }
  if (!toWake_.empty()) {
    lock.unlock();
    WakeCollected();
    lock.lock();
  }
  reading_ = false;
  std::condition_variable* nextReader = NextReaderLocked();
  lock.unlock();
  if (nextReader != nullptr) {
    nextReader->notify_one();
  }
  return true;
}

}  // namespace zyk::proglibs::ipc2::detail
