// SPDX-License-Identifier: MIT
// One accepted connection of a Server: the server side of a channel.
//
// Each connection has its own thread, which shakes hands and then handles the connection's requests
// one after another on that thread: a request is read, its object found in the connection's own
// table (the root object, id 0, is made by the registration on first use), handed to the
// connector, and its reply written back. Requests that arrived together are served in order and
// their replies leave in one write. Connections run in parallel. The threads hold the
// connector only weakly. When a connection ends its stubs are dropped, the connector's Disconnected
// is called, and the thread ends.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "connection/channel.h"
#include "connection/frameio.h"
#include "connection/moduleids.h"
#include "connection/streampool.h"
#include "server/server.h"
#include "transport/socket.h"

namespace zyk::proglibs::ipc2::detail {

class ServerConnection final : public Channel, public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(std::shared_ptr<Server> server, std::unique_ptr<Socket> socket);
  ~ServerConnection() override;

  // The connection's thread: handshake, then requests until the connection ends.
  void Run();

  // The server side does not call its clients: no reply.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  std::string PeerName() const override { return socket_->PeerName(); }
  bool IsConnected() const override { return !closed_; }
  void Close() override;

  Server& GetServer() { return *server_; }
  std::thread::id ThreadId() const { return threadId_; }

 private:
  bool Handshake();
  void Refuse(const std::string& reason);
  void Serve(const std::shared_ptr<ConnectionHandler>& handler);
  // Reads one request, checks it and adds its answer to `replies`; false when the connection ends.
  // The reply to one request, or empty for none; resolves the root object first when asked for it.
  std::shared_ptr<ByteStream> Answer(std::shared_ptr<ByteStream> request,
                                     const std::shared_ptr<ConnectionHandler>& handler);

  std::shared_ptr<Server> server_;
  std::unique_ptr<Socket> socket_;
  std::shared_ptr<StreamPool> streams_;
  // Used by the connection's thread only.
  FrameReader reader_;
  ModuleIds moduleIds_;
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace zyk::proglibs::ipc2::detail
