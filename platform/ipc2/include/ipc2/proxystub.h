// SPDX-License-Identifier: MIT
// Base interfaces of remote proxies (client side) and stubs (server side), and the factories the
// runtime calls to make them.
//
// Reference counting: a stub counts the references its object has handed out on one connection; a
// proxy counts the references the client received for its object id. The runtime counts both up
// (GetOrCreateStub, GetOrCreateProxy); a proxy's owner gives its count back in one release request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ipc2/bytestream.h"
#include "ipc2/export.h"

namespace zyk::proglibs::ipc2 {

class ConnectionHandler;

class IPC2_API IProxy {
 public:
  IProxy();
  virtual ~IProxy();
  virtual int32_t GetObjectId() = 0;
  // Adds 1 to the proxy's count; called by the runtime when an id is decoded again.
  virtual void IncreaseReferenceCount() = 0;
};

class IPC2_API IStub {
 public:
  IStub();
  virtual ~IStub();
  virtual int32_t GetObjectId() = 0;
  virtual void* GetImplementationAddress() = 0;
  // Handles one request whose object id the runtime has already read. An empty result means no reply
  // (ConnectionHandler::SetNoReplyReason says why). A stub decodes the request, gives it back
  // (ConnectionHandler::Free), then calls its implementation: the client is told the text of a
  // StreamError thrown before the request is back (it did not decode), and of anything thrown
  // afterwards only that the implementation failed, unless the server reveals exceptions.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connectionHandler) = 0;
  virtual void IncreaseReferenceCount() = 0;
  // Subtracts n and returns the new count.
  virtual int32_t DecreaseReferenceCount(int32_t n) = 0;
  virtual bool IsValid() = 0;
};

using StubFactory =
    std::function<std::shared_ptr<IStub>(void* objectAddress, int32_t objectId, std::shared_ptr<ConnectionHandler>)>;
using ProxyFactory = std::function<std::shared_ptr<IProxy>(int32_t objectId, std::shared_ptr<ConnectionHandler>)>;

}  // namespace zyk::proglibs::ipc2
