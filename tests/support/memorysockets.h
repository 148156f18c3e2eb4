// SPDX-License-Identifier: MIT
// A connected pair of in-memory sockets for the runtime's protocol tests (channels, handshakes,
// server connections): what one end writes the other reads, in order, and a read blocks until
// bytes arrive or the connection is shut down. No operating system socket is involved, so a test
// of protocol logic runs the same everywhere. Shutting down either end ends both directions: the
// bytes already written can still be read, then reads return 0 and writes fail. For targets that
// link the runtime's objects (ipc2_objects).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "transport/socket.h"

namespace testsupport {

namespace detail = zyk::proglibs::ipc2::detail;

class MemorySocket final : public detail::Socket {
 public:
  struct Link {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<uint8_t> bytes[2];  // bytes[i]: waiting to be read by end i
    bool shut = false;
  };

  MemorySocket(std::shared_ptr<Link> link, int end, std::string peerName, detail::PeerIdentity peer)
      : link_(std::move(link)), end_(end), peerName_(std::move(peerName)), peer_(std::move(peer)) {}
  ~MemorySocket() override { Shutdown(); }

  bool WriteAll(const void* header, size_t headerSize, const void* payload, size_t payloadSize) override {
    std::lock_guard lock(link_->mutex);
    return AppendLocked(header, headerSize) && AppendLocked(payload, payloadSize);
  }
  bool WriteAll(const void* data, size_t size) override {
    std::lock_guard lock(link_->mutex);
    return AppendLocked(data, size);
  }
  size_t ReadSome(void* data, size_t size) override {
    std::unique_lock lock(link_->mutex);
    auto& inbound = link_->bytes[end_];
    link_->changed.wait(lock, [&] { return !inbound.empty() || link_->shut; });
    const size_t n = std::min(size, inbound.size());
    std::copy_n(inbound.begin(), n, static_cast<uint8_t*>(data));
    inbound.erase(inbound.begin(), inbound.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  bool WaitReadable(int64_t timeoutMs) override {
    std::unique_lock lock(link_->mutex);
    const auto ready = [&] { return !link_->bytes[end_].empty() || link_->shut; };
    if (timeoutMs < 0) {
      link_->changed.wait(lock, ready);
      return true;
    }
    return link_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
  }
  void Shutdown() override {
    {
      std::lock_guard lock(link_->mutex);
      link_->shut = true;
    }
    link_->changed.notify_all();
  }
  std::string PeerName() const override { return peerName_; }
  detail::PeerIdentity Peer() const override { return peer_; }

 private:
  bool AppendLocked(const void* data, size_t size) {
    if (link_->shut) {
      return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    link_->bytes[1 - end_].insert(link_->bytes[1 - end_].end(), bytes, bytes + size);
    link_->changed.notify_all();
    return true;
  }

  std::shared_ptr<Link> link_;
  int end_;
  std::string peerName_;
  detail::PeerIdentity peer_;
};

// The two ends of one connection; `serverSees` is the identity the server end reports for its
// peer (by default none, as over TCP).
struct MemorySocketPair {
  std::unique_ptr<MemorySocket> client;
  std::unique_ptr<MemorySocket> server;
};

inline MemorySocketPair MakeMemorySocketPair(detail::PeerIdentity serverSees = {},
                                             detail::PeerIdentity clientSees = {}) {
  auto link = std::make_shared<MemorySocket::Link>();
  return MemorySocketPair{std::make_unique<MemorySocket>(link, 0, "memory:server", std::move(clientSees)),
                          std::make_unique<MemorySocket>(link, 1, "memory:client", std::move(serverSees))};
}

}  // namespace testsupport
