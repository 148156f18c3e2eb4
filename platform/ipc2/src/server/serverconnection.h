// SPDX-License-Identifier: MIT
// One accepted connection of a Server: the server side of a channel.
//
// Each connection has its own thread, which shakes hands and then handles the connection's requests
// one after another on that thread: a request is read and handed whole to the connector, which
// finds its object in the connection's own table (the root object, id 0, is made by the
// registration on first use), and its reply is written back. Requests that arrived together are
// served in order and their replies leave in one write. Connections run in parallel. The threads
// hold the connector only weakly. When a connection ends its stubs are dropped, the connector's
// Disconnected is called, and the thread ends. A client that reads reasons (the handshake says so)
// learns why a request got no reply and why the server closes its connection.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "connection/channel.h"
#include "connection/connectionparts.h"
#include "connection/frameio.h"
#include "connection/moduleids.h"
#include "connection/servedrequest.h"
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

  std::string PeerName() const override { return socket_->PeerName(); }
  bool IsConnected() const override { return !closed_; }
  void Close() override;

  Server& GetServer() { return *server_; }
  Socket& GetSocket() { return *socket_; }
  std::thread::id ThreadId() const { return threadId_; }

 private:
  // The transport admits the peer, then the server half of the handshake; false when refused.
  bool Handshake();
  // Serves requests until the connection ends, with the parts this connection built its handler
  // from.
  void Serve(const std::shared_ptr<ConnectionHandler>& handler, ConnectionHandler::Parts& parts);
  // The reply to one request, or empty for none and `whyNone` says why.
  std::shared_ptr<ByteStream> Answer(std::shared_ptr<ByteStream> request,
                                     const std::shared_ptr<ConnectionHandler>& handler, ConnectionHandler::Parts& parts,
                                     std::string& whyNone);
  // What the client is told when serving a request threw `failure`: the runtime's reasons (a
  // request that does not decode) in full, an implementation's exception only when the server's
  // settings reveal it.
  std::string FailureReason(const std::exception& failure, const ServedRequest::Outcome& outcome) const;
  // The payload of a NoReply or Goodbye: the reason for a client that reads reasons, else none.
  std::shared_ptr<ByteStream> ReasonPayload(const std::string& reason);

  std::shared_ptr<Server> server_;
  std::unique_ptr<Socket> socket_;
  std::shared_ptr<StreamPool> streams_;
  // Used by the connection's thread only.
  FrameReader reader_;
  ModuleIds moduleIds_;
  bool clientReadsReasons_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> threadId_{};
};

}  // namespace zyk::proglibs::ipc2::detail
