// SPDX-License-Identifier: MIT
// The server side: one registration (Server) listening on an endpoint, and the connections it
// accepted (serverconnection.h).
//
// A connection holds the objects it was given, its root stub included, until the client releases
// them or the connection ends, whatever happens to the registration: withdrawing it only stops
// accepting and stops making root stubs for connections that have none yet.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc2/connector.h"
#include "ipc2/settings.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

class ServerConnection;

struct Registration {
  std::string component;
  std::string serviceName;
  void* objectAddress = nullptr;
  StubFactory factory;
  std::vector<std::string> modules;
  std::string checksum;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Registration registration, std::weak_ptr<Connector> connector, Settings settings);
  ~Server();

  // Binds the endpoint and starts accepting; throws ProtocolError.
  void Start(const std::string& endpoint);
  // Withdraws the registration (the factory is not called once this returns) and stops accepting;
  // open connections keep serving the objects they hold.
  // With closeConnections the open connections are closed too, and their threads are given a short
  // time to finish.
  void Stop(bool closeConnections);
  std::string EndpointText() const;

  // Makes the root stub of a connection that has none yet; empty once the registration is withdrawn.
  std::shared_ptr<IStub> MakeRootStub(const std::shared_ptr<ConnectionHandler>& connection);

  const Registration& GetRegistration() const { return registration_; }
  const Settings& GetSettings() const { return settings_; }
  std::shared_ptr<Connector> LockConnector() const { return connector_.lock(); }
  void Ended(ServerConnection* connection);

 private:
  void Accept(std::unique_ptr<Socket> socket);

  Registration registration_;
  std::weak_ptr<Connector> connector_;
  Settings settings_;
  std::unique_ptr<Listener> listener_;

  // Held shared while a root stub is made, exclusively to withdraw.
  std::shared_mutex registrationMutex_;
  bool withdrawn_ = false;

  std::mutex connectionsMutex_;
  std::condition_variable connectionsEnded_;
  std::set<std::shared_ptr<ServerConnection>> connections_;
};

}  // namespace zyk::proglibs::ipc2::detail
