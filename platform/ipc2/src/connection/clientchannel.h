// SPDX-License-Identifier: MIT
// The client side of a connection.
//
// No thread of its own. A caller queues its request; when no other caller is writing it becomes the
// writer and sends everything queued (its own and what others queue meanwhile) in gathered writes,
// in the order queued. A caller waiting for its reply reads the socket itself when no other caller
// is reading (the leader), and hands the replies of other callers to them, waking exactly those
// callers; when it has its own reply it passes the reading on to one of the callers still waiting.
// A lost connection wakes every waiting caller with an empty reply, and every later Send yields one
// at once. A call that passes the call timeout loses the connection the same way: its reply could
// no longer reach anyone. The read buffer is given back whenever no caller waits for a reply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/channel.h"
#include "connection/frameio.h"
#include "connection/moduleids.h"
#include "connection/streampool.h"
#include "ipc2/settings.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

class ClientChannel final : public Channel {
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

  // What ConnectionHandler::Send promises (connectionhandler.h).
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply);
  std::string PeerName() const override { return peerName_; }
  bool IsConnected() const override;
  void Close() override;

 private:
  struct Call {
    uint32_t id = 0;
    // One of the channel's, so that it may be notified after mutex_ is let go: a caller that has
    // returned leaves at most a spurious wake-up to the next user.
    std::condition_variable* wake = nullptr;
    std::shared_ptr<ByteStream> request;  // until the writer takes it
    std::shared_ptr<ByteStream> reply;
    bool done = false;            // the reply is in
    bool sent = false;            // the writer is through with the request (written or lost)
    bool waitingForSent = false;  // the caller sleeps until sent
  };

  // With mutex_ held: marks the connection lost and wakes every waiting caller.
  void LoseLocked();
  // With mutex_ held: the waiting caller to take over the reading, or nullptr.
  std::condition_variable* NextReaderLocked() const;
  // With mutex_ held (let go while writing): writes everything queued until the queue is empty.
  void WriteQueuedLocked(std::unique_lock<std::mutex>& lock);
  // With mutex_ held: hands the reply in `frame` to its caller; false when the frame is no answer.
  bool DeliverLocked(Frame& frame, const Call& self);
  void WakeCollected();
  // With mutex_ held: the waiting call with the id (and takes it off the list), or nullptr.
  Call* TakeCallLocked(uint32_t callId);

  std::unique_ptr<Socket> socket_;
  std::string peerName_;
  std::shared_ptr<StreamPool> streams_;
  FrameReader reader_;
  int64_t largestFrame_;
  int64_t callTimeoutMs_;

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
  // The writer's own (only while writing_).
  std::vector<Call*> writingCalls_;
  FrameBatch outgoing_;
  // The reader's own (only while reading_): callers whose replies came in, woken outside mutex_.
  std::vector<std::condition_variable*> toWake_;
};

}  // namespace zyk::proglibs::ipc2::detail
