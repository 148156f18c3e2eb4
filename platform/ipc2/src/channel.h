// SPDX-License-Identifier: MIT
// Channel: the message side of one live connection, as a ConnectionHandler sees it. The client and
// server connections implement it over a socket (see clientconnection.h, serverconnection.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipc2/bytestream.h"
#include "streampool.h"

namespace zyk::proglibs::ipc2::detail {

class Channel {
 public:
  virtual ~Channel();
  virtual bool IsServer() const = 0;
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) = 0;
  virtual std::string PeerName() const = 0;
  virtual bool IsConnected() const = 0;
  virtual void Close() = 0;
  // The module names and the ids the server gave them.
  virtual std::vector<std::pair<std::string, uint8_t>> ModuleIds() const = 0;
  // The connection's free list of streams, shared by its reader and its handler.
  virtual std::shared_ptr<StreamPool> Streams() const = 0;
};

}  // namespace zyk::proglibs::ipc2::detail
