// SPDX-License-Identifier: MIT
// The client side of a connection.
//
// No thread of its own: a caller waiting for its reply reads the socket itself when no other caller
// is reading (the leader), and hands the replies of other callers to them; when it has its own
// reply it passes the reading on to one of the callers still waiting. A lost connection wakes every
// waiting caller with an empty reply, and every later Send yields one at once. A call that passes
// the call timeout loses the connection the same way: its reply could no longer reach anyone.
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
  // Connects and shakes hands; throws ConnectError naming the endpoint and the reason. Payloads are
  // read into streams of `streams`, the connection's pool.
  static Opened Open(const Endpoint& endpoint, const std::string& component, const std::vector<std::string>& modules,
                     const std::string& expectedChecksum, const Settings& settings,
                     std::shared_ptr<StreamPool> streams);

  ClientChannel(std::unique_ptr<Socket> socket, std::string peerName, const Settings& settings,
                std::shared_ptr<StreamPool> streams);
  ~ClientChannel() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  std::string PeerName() const override { return peerName_; }
  bool IsConnected() const override;
  void Close() override;

 private:
  struct Call {
    uint32_t id = 0;
    std::condition_variable wake;
    std::shared_ptr<ByteStream> reply;
    bool done = false;
  };

  // The module ids the server gave.
  ModuleIds Handshake(const std::string& component, const std::vector<std::string>& modules,
                      const std::string& expectedChecksum, int64_t timeoutMs);
  // With mutex_ held: marks the connection lost and wakes every waiting caller.
  void LoseLocked();
  // With mutex_ held: lets one waiting caller take over the reading.
  void PassReadingOnLocked();
  // With mutex_ held: the waiting call with the id (and takes it off the list), or nullptr.
  Call* TakeCallLocked(uint32_t callId);

  std::unique_ptr<Socket> socket_;
  std::string peerName_;
  std::shared_ptr<StreamPool> streams_;
  FrameReader reader_;
  int64_t largestFrame_;
  int64_t callTimeoutMs_;

  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  // The callers waiting for a reply; a short list, so a vector beats a map (no node per call).
  std::vector<Call*> calls_;
  uint32_t nextCallId_ = 1;
  bool reading_ = false;
  bool lost_ = false;
};

}  // namespace zyk::proglibs::ipc2::detail
