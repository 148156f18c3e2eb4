// SPDX-License-Identifier: MIT
// The server side: one registration (Server) listening on an endpoint, and the connections it
// accepted (serverconnection.h).
//
// A connection holds the objects it was given, its root stub included, until the client releases
// them or the connection ends, whatever happens to the registration: withdrawing it only stops
// accepting and stops making root stubs for connections that have none yet. A registration can be
// replaced while the server listens: the listening socket stays, and connections that shake hands
// or ask for their root object afterwards get the new one.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtimetrace.h"
#include "connection/moduleids.h"
#include "connection/objecttables.h"
#include "ipc2/connector.h"
#include "ipc2/settings.h"
#include "server/handshakeadmission.h"
#include "server/requestbudget.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

class ServerConnection;

struct Registration {
  std::string component;
  std::string serviceName;
  void* objectAddress = nullptr;
  StubFactory factory;
  ModuleIds moduleIds;  // the modules served, numbered (connection/handshake.h)
  std::string checksum;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Registration registration, std::weak_ptr<Connector> connector, Settings settings);
  ~Server();

  // Binds the endpoint and starts accepting; throws ProtocolError.
  void Start(const std::string& endpoint);
  // The endpoint text Start was given (before port 0 became a port).
  const std::string& RequestedEndpoint() const { return requestedEndpoint_; }
  // Serves `registration` from now on; the previous one's factory is released before this returns.
  void Replace(Registration registration);
  // Withdraws the registration (the factory is not called once this returns) and stops accepting;
  // open connections keep serving the objects they hold.
  // With closeConnections the open connections are closed too, and their threads are given a short
  // time to finish.
  void Stop(bool closeConnections);
  // The stack of the threads that serve its connections: what its settings ask for, never less
  // than the runtime's own size, at most 1 GiB.
  size_t WorkerStackBytes() const;
  std::string EndpointText() const;
  // Why the listener stopped accepting on its own; empty while it accepts.
  std::string ListenerFailure() const;

  // Makes the root stub into the tables of a connection that has none yet; empty once the
  // registration is withdrawn.
  std::shared_ptr<IStub> MakeRootStub(ObjectTables& tables, const std::shared_ptr<ConnectionHandler>& connection);

  // The component of the registration in force, for the controlling thread (the one that registers
  // and replaces): read without the registration lock, which a root stub's factory may hold.
  const std::string& Component() const { return component_; }
  // The registration in force; its factory is empty once the registration is withdrawn.
  std::shared_ptr<const Registration> CurrentRegistration() const;
  const Settings& GetSettings() const { return settings_; }
  std::shared_ptr<Connector> LockConnector() const { return connector_.lock(); }
  RequestBudget& Budget() { return budget_; }
  // What the connections' stubs count against (IPC2_MAX_SERVER_OBJECTS), and the records of the
  // requests refused at the connections' or the server's limit, at most one a second each.
  const std::shared_ptr<ServerStubCount>& Stubs() const { return stubs_; }
  RepeatedFaultTrace& ObjectLimitTrace(bool serverWide) {
    return serverWide ? serverObjectLimitTrace_ : connectionObjectLimitTrace_;
  }
  // The connection's handshake is over, done or not: it no longer counts as shaking hands.
  void HandshakeEnded(ServerConnection* connection) { handshakes_.Leave(connection); }
  void Ended(ServerConnection* connection);

 private:
  void Accept(std::unique_ptr<Socket> socket);
  // Why the new connection may not shake hands now (the server is full), or nothing: asks the
  // connection limit, then the handshake admission, which may close a silent connection for it.
  std::optional<std::string> Admit(const std::shared_ptr<ServerConnection>& connection, const std::string& address);

  std::weak_ptr<Connector> connector_;
  Settings settings_;
  std::string requestedEndpoint_;
  std::string component_;
  std::unique_ptr<Listener> listener_;
  RequestBudget budget_;
  std::shared_ptr<ServerStubCount> stubs_;
  RepeatedFaultTrace connectionObjectLimitTrace_;
  RepeatedFaultTrace serverObjectLimitTrace_;

  // Held shared while the registration is read or a root stub is made, exclusively to replace or
  // withdraw it.
  mutable std::shared_mutex registrationMutex_;
  std::shared_ptr<const Registration> registration_;
  bool withdrawn_ = false;

  // A flood of connects to a full server writes a record a second, not one per connect.
  RepeatedFaultTrace refusalTrace_;
  RepeatedFaultTrace evictionTrace_;
  HandshakeAdmission handshakes_;
  std::mutex connectionsMutex_;
  std::condition_variable connectionsEnded_;
  std::set<std::shared_ptr<ServerConnection>> connections_;
};

}  // namespace zyk::proglibs::ipc2::detail
