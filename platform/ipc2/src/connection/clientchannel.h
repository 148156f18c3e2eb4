// SPDX-License-Identifier: MIT
// The client side of a connection.
//
// No thread of its own. A caller queues its request; when no other caller is writing it becomes the
// writer and sends everything queued (its own and what others queue meanwhile) in gathered writes,
// in the order queued. A caller waiting for its reply reads the socket itself when no other caller
// is reading (the leader), and hands the replies of other callers to them, waking exactly those
// callers; when it has its own reply it passes the reading on to one of the callers still waiting.
// Where the machine has cores to spare, a caller waiting while another reads spins for a short while
// first, and is told by a flag instead of being woken; the reader, too, spins on the socket before
// it sleeps in the read (base/briefspin.h).
// A lost connection wakes every waiting caller with an empty reply, and every later Send yields one
// at once. A call that passes the call timeout loses the connection the same way: its reply could
// no longer reach anyone. The read buffer is given back whenever no caller waits for a reply.
// Every call without a reply, and the connection's loss, has a reason.
//
// A connection with a loss callback (OnLost) has a thread of its own, the watcher: while no caller
// reads, it reads, so that a server that goes away (or says goodbye) between calls is noticed at
// once; the callbacks run on it. It holds the channel only during one short step at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/briefspin.h"
#include "connection/channel.h"
#include "connection/frameio.h"
#include "connection/moduleids.h"
#include "connection/streampool.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

// Why a call got no reply: what its CallError carries.
struct Unanswered {
  CallError::Cause cause = CallError::Cause::NoReply;
  std::string reason;  // why the connection ended, the timeout, the server's own reason ("" if none), the limit
  std::string text;    // the whole line, naming the peer
};

class ClientChannel final : public Channel, public std::enable_shared_from_this<ClientChannel> {
 public:
  struct Opened {
    std::shared_ptr<ClientChannel> channel;
    ModuleIds moduleIds;
  };
  // Connects (the transport checks the server's identity) and shakes hands (handshake.h); throws
  // ConnectError naming the endpoint and the reason. Payloads are read into streams of `streams`,
  // the connection's pool.
  static Opened Open(const Endpoint& endpoint, const std::string& component, const std::vector<std::string>& modules,
                     const Settings& settings, std::shared_ptr<StreamPool> streams);

  ClientChannel(std::unique_ptr<Socket> socket, std::string peerName, const Settings& settings,
                std::shared_ptr<StreamPool> streams);
  ~ClientChannel() override;

  // What the server's Welcome said (Open sets it after the handshake; set before the channel is shared).
  void SetServerForm(bool sendsReasons, int64_t largestFrame) {
    serverSendsReasons_ = sendsReasons;
    serverLargestFrame_ = largestFrame;
  }

  // What ConnectionHandler::Send promises (connectionhandler.h). Without a reply (waiting for one),
  // `whyNone` says why. With `refuseOverServerLimit`, a request over the
  // largest frame the server told is not sent (the connection stays); otherwise it goes out, and the
  // server closes the connection.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply,
                                   bool refuseOverServerLimit = false, Unanswered* whyNone = nullptr);
  // True when the server told its largest frame and `size` is over it.
  bool ExceedsServerLimit(int64_t size) const { return serverLargestFrame_ > 0 && size > serverLargestFrame_; }
  std::string PeerName() const override { return peerName_; }
  bool IsConnected() const override;
  void Close() override;
  // Why the connection ended ("the server closed the connection: ..."); empty while it is open.
  std::string LostReason() const;
  // Runs `callback` once with LostReason() on the watcher's thread, when the connection is lost (at
  // once if it is lost already).
  void OnLost(std::function<void(const std::string& reason)> callback);

 private:
  struct Call {
    uint32_t id = 0;
    // One of the channel's, so that it may be notified after mutex_ is let go: a caller that has
    // returned leaves at most a spurious wake-up to the next user.
    std::condition_variable* wake = nullptr;
    std::shared_ptr<ByteStream> request;  // until the writer takes it
    std::shared_ptr<ByteStream> reply;
    bool done = false;            // the reply is in, or a NoReply
    bool noReply = false;         // the server answered with NoReply
    std::string noReplyReason;    // what it said, in the reasons form
    bool sent = false;            // the writer is through with the request (written or lost)
    bool waitingForSent = false;  // the caller sleeps until sent
    bool spinning = false;        // the caller spins, watching `poked`, instead of sleeping on `wake`
    std::atomic<bool> poked{false};
  };

  // With mutex_ held: tells the caller of `call` to look again (its reply is in, the connection is
  // lost, or it is to read): a flag when it spins, else its wake-up, now or (with `later`) queued
  // for WakeCollected.
  void PokeLocked(Call& call, bool later);
  // With mutex_ held (let go while spinning): spins until the call is poked or the spin time (or
  // the deadline) is over; false, at once and without letting go of the lock, when it may not spin.
  bool TrySpin(Call& call, std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline);

  // With mutex_ held: marks the connection lost for `reason` (the first one stays) and wakes every
  // waiting caller and the watcher.
  void LoseLocked(const std::string& reason);
  // Why a frame that is no answer (or none at all) ends the connection.
  std::string LossReason(const Frame& frame) const;
  // The watcher's thread: one step at a time, each holding the channel, until it is gone or lost
  // with every callback run.
  static void Watch(const std::weak_ptr<ClientChannel>& channel);
  // One step: runs the callbacks of a lost connection, waits while callers read, or reads while
  // nobody does, for a bounded time. False when the watcher ends.
  bool WatchStep();
  // With mutex_ held: the wake-up of the waiting caller to take over the reading, or nullptr (none
  // waits, or it spins and has been poked).
  std::condition_variable* NextReaderLocked();
  // With mutex_ held (let go while writing): writes everything queued until the queue is empty.
  void WriteQueuedLocked(std::unique_lock<std::mutex>& lock);
  // With mutex_ held: hands the reply in `frame` to its caller; false when the frame is no answer.
  bool DeliverLocked(Frame& frame, const Call* self);
  void WakeCollected();
  // With mutex_ held: the waiting call with the id (and takes it off the list), or nullptr.
  Call* TakeCallLocked(uint32_t callId);

  std::unique_ptr<Socket> socket_;
  std::string peerName_;
  std::shared_ptr<StreamPool> streams_;
  FrameReader reader_;
  int64_t largestFrame_;
  int64_t callTimeoutMs_;
  // What the Welcome said (SetServerForm).
  bool serverSendsReasons_ = false;
  int64_t serverLargestFrame_ = 0;

  mutable std::mutex mutex_;
  // The callers waiting for a reply; a short list, so a vector beats a map (no node per call).
  std::vector<Call*> calls_;
  // Requests not yet taken by the writer, in call order.
  std::vector<Call*> queued_;
  // Every caller's wake-up lives as long as the channel; idle ones are reused.
  std::vector<std::unique_ptr<std::condition_variable>> wakes_;
  std::vector<std::condition_variable*> idleWakes_;
  uint32_t nextCallId_ = 1;
  bool reading_ = false;
  bool writing_ = false;
  bool lost_ = false;
  std::string lostReason_;
  // Loss callbacks not yet run, and the watcher that runs them.
  std::vector<std::function<void(const std::string&)>> onLost_;
  std::thread watcher_;
  bool watching_ = false;
  std::condition_variable watcherWake_;
  // The writer's own (only while writing_).
  std::vector<Call*> writingCalls_;
  FrameBatch outgoing_;
  // About one round trip of a local socket under load: the reply of a caller that waits behind
  // others takes longer than the next bytes the reader waits for.
  static constexpr auto kCallerSpin = std::chrono::microseconds(100);
  static constexpr auto kReaderSpin = std::chrono::microseconds(50);
  BriefSpin callerSpin_{kCallerSpin};  // under mutex_
  BriefSpin readerSpin_{kReaderSpin};  // the reader's own
  // The reader's own (only while reading_): callers whose replies came in, woken outside mutex_.
  std::vector<std::condition_variable*> toWake_;
};

}  // namespace zyk::proglibs::ipc2::detail
