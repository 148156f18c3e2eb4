// SPDX-License-Identifier: MIT
// Connector: the base of a binding's connector. A client calls ConnectImpl to open a connection to
// a component's server; a server calls SetProtocolChecksum and RegisterServerImpl to accept them.
//
//   auto connector = std::make_shared<MyConnector>();      // always owned by a shared pointer
//   connector->SetProtocolChecksum(checksum);
//   connector->RegisterServerImpl("COMP", false, "Service", &impl, rootStubFactory, {"module"});
//   auto connection = connector->ConnectImpl("COMP", "", {"module"});
//
// Nothing starts (no thread, no socket) before the first ConnectImpl or RegisterServerImpl. The
// endpoint of a component comes from settings.h, which also tells where a registration listens
// (ServedEndpoint). Errors: ConnectError when no connection can be made, ProtocolError when a
// registration cannot be made (for example a live server already listens on the endpoint).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/export.h"
#include "ipc2/proxystub.h"
#include "ipc2/settings.h"  // ServedEndpoint, ResolveEndpoint

namespace zyk::proglibs::ipc2 {

namespace detail {
class Server;
}

// Receives the requests and events of connections.
class IPC2_API IReceiver {
 public:
  virtual ~IReceiver();
  virtual void LogCall(const std::string& text) = 0;
  // One request, object id not yet read; returns the reply or empty.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> connection) = 0;
};

namespace Ipc {
// Learns of the clients of a registration.
class IPC2_API IServerListener {
 public:
  virtual ~IServerListener();
  virtual void ClientConnected(std::shared_ptr<ConnectionHandler> dataConnection) = 0;
  virtual void Disconnected() = 0;
};
}  // namespace Ipc

class IPC2_API Connector : public IReceiver,
                           public Ipc::IServerListener,
                           public std::enable_shared_from_this<Connector> {
 public:
  Connector();
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // IReceiver. Receive reads the object id (ipc2/requestenvelope.h), hands the rest to the stub
  // with that id in the connection's table and returns its reply (empty when there is no such
  // stub). A serving connection's first root request (id 0) gets the connection its root stub,
  // made with the registration's factory, which the connection keeps whatever happens to the
  // registration later.
  void LogCall(const std::string& text) override;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> connection) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> connection) override;
  // Ipc::IServerListener.
  void ClientConnected(std::shared_ptr<ConnectionHandler> dataConnection) override;
  void Disconnected() override;

  // Opens a connection to the component's server and shakes hands. `target` overrides the endpoint
  // when not empty ("unix:PATH" or "tcp:HOST:PORT"). Throws ConnectError.
  std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& component, const std::string& target,
                                                 const std::vector<std::string>& modules);
  // The checksum the server announces in the handshake of the registrations made after this call.
  // Clients do not compare it with anything: a pure client has no checksum of its own, and one rule
  // for every client keeps a process that also serves from behaving differently.
  void SetProtocolChecksum(const std::string& checksum);
  // Starts serving the component. Requests to object id 0 reach a root stub that `factory` makes
  // from objectAddress, an object id and the connection. A second registration replaces the first
  // for connections that shake hands or ask for their root object afterwards; on the same endpoint
  // the listening socket (and the settings it was made with) stays, so no connect fails meanwhile,
  // and the previous factory is released before this returns.
  void RegisterServerImpl(const std::string& component, bool flag, const std::string& serviceName, void* objectAddress,
                          StubFactory factory, const std::vector<std::string>& modules);
  // Stops accepting connections and removes the socket file; once it returns the factory is never
  // called again. Open connections keep the objects they hold, root object included, and go on
  // working. Without a registration it does nothing.
  void UnregisterServerImpl();

  // The endpoint the current registration listens on ("unix:/path", "tcp:127.0.0.1:4000"), or "".
  std::string ListeningEndpoint() const;
  // Why the current registration stopped accepting connections on its own (a runtime trace record
  // says so too), or "" while it accepts and without a registration. Registering again listens anew.
  std::string ListenerFailure() const;

 private:
  std::string protocolChecksum_;
  std::shared_ptr<detail::Server> server_;
};

}  // namespace zyk::proglibs::ipc2
