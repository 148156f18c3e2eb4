// SPDX-License-Identifier: MIT
// Channel: the message side of one live connection: its socket, its framing and the callers waiting
// on it. Both sides have one; only the client side (clientchannel.h) sends requests, the server
// side (server/serverconnection.h) answers them.
#pragma once

#include <string>

namespace zyk::proglibs::ipc2::detail {

class Channel {
 public:
  virtual ~Channel();
  virtual std::string PeerName() const = 0;
  virtual bool IsConnected() const = 0;
  virtual void Close() = 0;
};

}  // namespace zyk::proglibs::ipc2::detail
