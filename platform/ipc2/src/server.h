// SPDX-License-Identifier: MIT
// The server side: one registration (Server) listening on an endpoint, and its connections.
//
// Each connection has its own reading thread, which shakes hands and then handles the connection's
// requests one after another on that thread: a request is read, handed to the connector, and its
// reply written back, with no hand-off between threads. Connections run in parallel. The threads
// hold the connector only weakly. When a connection ends its stubs are dropped, the connector's
// Disconnected is called, and the thread ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "frameio.h"
#include "ipc2/connector.h"
#include "ipc2/settings.h"
#include "transport.h"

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
  // Withdraws the registration (the factory is not called once this returns) and stops accepting.
  // With closeConnections the open connections are closed too, and their threads are given a short
  // time to finish.
  void Stop(bool closeConnections);
  std::string EndpointText() const;

  // The root stub of a connection, made on first use; empty once the registration is withdrawn.
  std::shared_ptr<IStub> RootStub(const std::shared_ptr<ConnectionHandler>& connection);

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

  std::shared_mutex registrationMutex_;
  bool active_ = true;
  std::atomic<bool> activeFlag_{true};

  std::mutex connectionsMutex_;
  std::condition_variable connectionsEnded_;
  std::set<std::shared_ptr<ServerConnection>> connections_;
};

class ServerConnection final : public Channel, public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(std::shared_ptr<Server> server, std::unique_ptr<Socket> socket);
  ~ServerConnection() override;

  // The connection's thread: handshake, then requests until the connection ends.
  void Run();

  bool IsServer() const override { return true; }
  // The server side does not call its clients: no reply.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  std::string PeerName() const override { return socket_->PeerName(); }
  bool IsConnected() const override { return !closed_; }
  void Close() override;
  std::vector<std::pair<std::string, uint8_t>> ModuleIds() const override { return moduleIds_; }
  std::shared_ptr<StreamPool> Streams() const override { return streams_; }

  Server& GetServer() { return *server_; }
  std::thread::id ThreadId() const { return threadId_; }

 private:
  bool Handshake();
  void Refuse(const std::string& reason);
  void Serve(const std::shared_ptr<ConnectionHandler>& handler);

  std::shared_ptr<Server> server_;
  std::unique_ptr<Socket> socket_;
  std::shared_ptr<StreamPool> streams_;
  // Used by the connection's thread only.
  FrameReader reader_;
  std::vector<std::pair<std::string, uint8_t>> moduleIds_;
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace zyk::proglibs::ipc2::detail
