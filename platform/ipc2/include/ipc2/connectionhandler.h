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
// Calls that get no reply: Send yields an empty reply, or throws CallError saying why when
// IPC2_CALL_FAILURES is "throw" (settings.h); Call always throws. The reason is the connection's
// loss, the call timeout, or what the server said (a server tells clients of this runtime why it
// answered with no reply or closed the connection). LostReason and OnLost tell of the loss.
//
// Thread-safety: every operation may be called from any thread. Send blocks the calling thread.
// A client connection closes when the last proxy and handler holding it are gone.
#pragma once

#include <cstdint>
#include <functional>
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
  // connection), or throws CallError saying which when IPC2_CALL_FAILURES is "throw". Then a
  // request over the largest frame the server told is not sent (the connection stays); by default it
  // goes out and the server closes the connection. A request over this side's own largest frame
  // throws CallError either way. The request stays the runtime's: the caller never frees it.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply);
  // Send waiting for the reply as if IPC2_CALL_FAILURES were "throw": the reply, or CallError.
  virtual std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request);
  // Takes a stream back for reuse; an empty reference is allowed.
  virtual void Free(std::shared_ptr<ByteStream> stream);
  // For a stub: keeps `values` (decoded arguments it is done with) until the reply of the request
  // being served is written, then drops them on the serving thread before the next request is
  // read, so that destroying a large argument is not on the caller's round trip. A handler that is
  // not serving a connection drops them at once.
  virtual void DropAfterReply(std::shared_ptr<void> values);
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
  // Why a client connection ended, one line ("the server closed the connection: ...", "this client
  // closed the connection"); empty while it is open. "not connected" for a handler without a
  // connection; "closed" for a server's once closed.
  virtual std::string LostReason() const;
  // A client connection's: runs `callback` once with LostReason(), on a runtime thread, when the
  // connection is lost (at once if it is lost already). Until then a runtime thread watches the
  // connection between calls, so that a server that goes away is noticed without a call. The
  // callback should not hold what holds the connection (a proxy), or the connection never closes
  // while it stays open. Throws Error on a server's handler or one without a connection.
  virtual void OnLost(std::function<void(const std::string& reason)> callback);
  // For a stub that serves a request on this (server) connection and answers it with no reply or
  // throws: the reason its client is told, in place of the runtime's. Ignored elsewhere.
  virtual void SetNoReplyReason(const std::string& reason);

  // The runtime builds the handlers of live connections from their parts; the type is defined
  // only inside the runtime.
  struct Parts;
  explicit ConnectionHandler(std::unique_ptr<Parts> parts);

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace zyk::proglibs::ipc2
