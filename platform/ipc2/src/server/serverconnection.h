// SPDX-License-Identifier: MIT
// One accepted connection of a Server: the server side of a channel.
//
// A connection has a thread only while it has work: a worker of the process's pool
// (base/workerpool.h) admits the peer and shakes hands, then serves the connection's requests one
// after another, in the order they arrive. A request is read and handed whole to the connector,
// which finds its object in the connection's own table (the root object, id 0, is made by the
// registration on first use), and its reply is written at once, before the next request is read:
// no finished reply waits while another request runs. When no request is there (or, for a client
// calling in a loop, none has come for kLinger), the connection gives its read buffer and spare
// streams back and is parked: the idle watch (transport/idlewatch.h; for a Windows pipe the system's
// thread pool) hands it to a worker again once its next request arrives. Where the
// transport cannot be watched, the worker goes on waiting. Connections run in parallel. The workers
// hold the connector only weakly. When a connection ends its stubs are dropped, the connector's
// Disconnected is called, and its worker goes back to the pool. A client that reads reasons (the
// handshake says so) learns why a request got no reply and why the server closes its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "base/briefspin.h"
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

  // The connection's first task: handshake, then requests until the connection ends, or until it
  // is parked (a worker takes it up again when its next request arrives).
  void Run();

  std::string PeerName() const override { return socket_->PeerName(); }
  bool IsConnected() const override { return !closed_; }
  void Close() override;

  Server& GetServer() { return *server_; }
  Socket& GetSocket() { return *socket_; }
  // The thread serving the connection now; none while it is parked.
  std::thread::id ServingThread() const { return servingThread_; }

  // How long a connection with nothing to do keeps its worker, waiting for its client's next request
  // (the kernel rounds it up to its clock tick), once its client has made kQuickCalls calls in a row,
  // each within kQuickGap of the answer before or while the connection waited: a client calling in
  // a loop keeps its worker between calls, even on a machine so loaded that its calls come
  // milliseconds apart. Any other connection (one that just connected, or calls now and then) is
  // parked as soon as it has nothing to do, so that a burst of clients that connect and then wait
  // leaves no threads behind.
  static constexpr std::chrono::milliseconds kLinger{50};
  static constexpr int kQuickCalls = 8;
  static constexpr std::chrono::milliseconds kQuickGap{10};
  // Such a connection first spins for its next request, for at most this long, where the machine has
  // cores to spare (base/briefspin.h): a request that comes within it is read without the worker
  // sleeping and being woken by it.
  static constexpr std::chrono::microseconds kQuickSpin{50};

 private:
  // The transport admits the peer, then the server half of the handshake; false when refused.
  bool Handshake();
  // Serves requests on the calling thread until the connection ends or is parked.
  void Serve();
  // Reads one request, serves it and writes its answer; false when the connection ends.
  bool ServeNext();
  // Ends the connection for `reason`: a trace record, and a goodbye saying why to a client that
  // reads reasons. Returns false, for ServeNext to return.
  bool CloseFor(const std::string& reason);
  // The reply to one request, or empty for none and `whyNone` says why.
  std::shared_ptr<ByteStream> Answer(std::shared_ptr<ByteStream> request, std::string& whyNone);
  // What the client is told when serving a request threw `failure`: the runtime's reasons (a
  // request that does not decode) in full, an implementation's exception only when the server's
  // settings reveal it.
  std::string FailureReason(const std::exception& failure, const ServedRequest::Outcome& outcome) const;
  // The payload of a NoReply or Goodbye: the reason for a client that reads reasons, else none.
  std::shared_ptr<ByteStream> ReasonPayload(const std::string& reason);
  // After an answer is written: what its request decoded into is dropped, and its bytes go back to
  // the budget.
  void ReleaseAnswered();
  // Hands the idle connection to the idle watch; false when the transport cannot be watched.
  bool Park();
  // A worker's task once the parked connection can be read again.
  void Resume();
  // The end: stubs dropped, the connector told, the server's entry removed.
  void Finish();

  std::shared_ptr<Server> server_;
  std::unique_ptr<Socket> socket_;
  std::shared_ptr<StreamPool> streams_;
  // Used by the thread serving the connection only (one at a time: a worker hands the connection
  // to the idle watch, which hands it to the next).
  FrameReader reader_;
  ModuleIds moduleIds_;
  bool clientReadsReasons_ = false;
  // The handler, and its parts for this connection to use; kept until the connection ends.
  std::shared_ptr<ConnectionHandler> handler_;
  ConnectionHandler::Parts* parts_ = nullptr;
  // Calls in a row that came within kQuickGap of the answer before, and when that answer was written.
  int quickCalls_ = 0;
  Clock::time_point answered_;
  BriefSpin quickSpin_{kQuickSpin};
  // Bytes the request being served took from the server's budget.
  int64_t takenFromBudget_ = 0;
  FrameReader::Admission admit_;
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> servingThread_{};
};

}  // namespace zyk::proglibs::ipc2::detail
