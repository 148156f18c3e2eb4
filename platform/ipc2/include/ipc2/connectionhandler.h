// SPDX-License-Identifier: MIT
// ConnectionHandler: one connection between a client and a server, with its object tables.
//
// Every operation is virtual so that a test can derive from the class and record what a binding
// asks of it. A handler made with the public constructor is not connected: its object tables work,
// Send yields no reply (as on a lost connection), and module ids are 1, 2, ... in list order.
// Handlers of real connections come from Connector::ConnectImpl (client) or are handed to stubs
// by the runtime (server); their parts (the channel, the object tables, the stream pool, the
// module ids of the handshake) are the runtime's own and are not reachable from here.
//
// Object tables: stubs by id and by (object address, interface name); proxies by id, held weakly
// (a proxy's life belongs to its holders). One lock per connection guards them; it is never held
// while an implementation or a factory runs, nor while waiting on the socket. Object ids are never
// reused on a connection; id 0 stands for the root object of the registration.
//
// Thread-safety: every operation may be called from any thread. Send blocks the calling thread.
// A client connection closes when the last proxy and handler holding it are gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/bytestream.h"
#include "ipc2/export.h"
#include "ipc2/proxystub.h"

namespace zyk::proglibs::ipc2 {

class IPC2_API ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
 public:
  explicit ConnectionHandler(bool isServer = false, std::vector<std::string> modules = {});
  virtual ~ConnectionHandler();
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // An empty stream for exactly `size` bytes; a negative size throws StreamError.
  virtual std::shared_ptr<ByteStream> Allocate(int32_t size);
  // Sends a request. With waitForReply the call blocks until the reply with its call id arrives and
  // yields it (a reply of 0 bytes is a stream of 0 bytes); it yields an empty reference when the
  // connection is lost, the peer had no reply, or the call timeout passes (which closes the
  // connection). The request stays the runtime's: the caller never frees it.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply);
  // Takes a stream back for reuse; an empty reference is allowed.
  virtual void Free(std::shared_ptr<ByteStream> stream);
  // The id the server gave the module in the handshake; throws Error for a module it does not know.
  virtual uint8_t GetModuleId(const std::string& moduleName);
  virtual bool IsServer();

  // The stub registered under the id, or empty.
  virtual std::shared_ptr<IStub> GetStub(int32_t objectId);
  // The stub kept for (objectAddress, interfaceName), counted up with IncreaseReferenceCount, or a new
  // one from the factory under a new id.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                                 StubFactory factory);
  // The live proxy for the id, counted up with IncreaseReferenceCount, or a new one from the factory.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int32_t objectId, ProxyFactory factory);
  // Drops the proxy entry for the id unless it is a newer live proxy.
  virtual void RemoveProxy(int32_t objectId);
  // Calls DecreaseReferenceCount(count) on the stub and drops it from the tables at zero or below.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int32_t count, const std::string& interfaceName);

  // Where the peer is, for messages: "unix:/path", "tcp:127.0.0.1:4000" or "unconnected".
  virtual std::string PeerName() const;
  // False once the connection is lost or closed (always false when unconnected).
  virtual bool IsConnected() const;
  // Closes the connection; waiting calls get empty replies. Idempotent.
  virtual void Close();

  // The runtime builds the handlers of live connections from their parts; the type is defined
  // only inside the runtime.
  struct Parts;
  explicit ConnectionHandler(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace zyk::proglibs::ipc2
