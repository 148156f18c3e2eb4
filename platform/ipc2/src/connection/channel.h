// SPDX-License-Identifier: MIT
// Channel: the message side of one live connection: its socket, its framing and the callers waiting
// on it. The client side (clientchannel.h) sends requests and matches replies; the server side
// (server/serverconnection.h) answers requests and sends none.
#pragma once

#include <memory>
#include <string>

#include "ipc2/bytestream.h"

namespace zyk::proglibs::ipc2::detail {

class Channel {
 public:
  virtual ~Channel();
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) = 0;
  virtual std::string PeerName() const = 0;
  virtual bool IsConnected() const = 0;
  virtual void Close() = 0;
};

}  // namespace zyk::proglibs::ipc2::detail
