// SPDX-License-Identifier: MIT
#include "server.h"

#include <chrono>
#include <thread>

#include "frameio.h"
#include "ipc2/error.h"
#include "objecttables.h"
#include "runtimetrace.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

// How long a closing server waits for its connection threads before leaving them to end alone.
constexpr auto kConnectionShutdownWait = std::chrono::seconds(2);

}  // namespace

// Nothing listens until Start. The server must be owned by a shared pointer, since Start and
// Accept take weak and shared references to it.
Server::Server(Registration registration, std::weak_ptr<Connector> connector, Settings settings)
    : registration_(std::move(registration)), connector_(std::move(connector)), settings_(settings) {}

// Each entry in connections_ holds this server, so the destructor can only run once that set is
// empty; just the listener is left to stop.
Server::~Server() {
  if (listener_) {
    listener_->Stop();
  }
}

void Server::Start(const std::string& endpointText) {
  const auto endpoint = TryParseEndpoint(endpointText);
  if (!endpoint) {
    throw ProtocolError("cannot serve " + registration_.component + ": \"" + endpointText +
                        "\" is neither unix:PATH nor tcp:HOST:PORT");
  }
  listener_ = Listen(*endpoint, settings_.allowRemote);
  // The server owns the listener, so a strong reference in its callback would keep the server
  // alive for good. Locking inside the callback holds the server for the length of one Accept.
  std::weak_ptr<Server> weakSelf = weak_from_this();
  listener_->Start([weakSelf](std::unique_ptr<Socket> socket) {
    if (auto self = weakSelf.lock()) {
      self->Accept(std::move(socket));
    }
  });
}

std::string Server::EndpointText() const { return listener_ ? listener_->EndpointText() : ""; }

void Server::Accept(std::unique_ptr<Socket> socket) {
  std::shared_ptr<ServerConnection> connection;
  {
    // The count and the insertion share one lock, so two accepts cannot both take the last slot.
    // With maxConnections 2 and two entries present, the third socket gets a refusal frame.
    std::lock_guard lock(connectionsMutex_);
    if (static_cast<int64_t>(connections_.size()) >= settings_.maxConnections) {
      const std::string reason = "the server is full (" + std::to_string(settings_.maxConnections) + " connections)";
      IPC2_TRACE("Server::Accept", "refused " + socket->PeerName() + ": " + reason);
      const auto refusal = EncodeRefusal(reason);
      WriteFrame(*socket, FrameType::Refusal, 0, refusal.data(), refusal.size());
      return;
    }
    connection = std::make_shared<ServerConnection>(shared_from_this(), std::move(socket));
    // Inserted before the thread starts: a connection that ends at once must already be in the set
    // for Ended to find.
    connections_.insert(connection);
  }
  try {
    std::thread([connection] { connection->Run(); }).detach();
  } catch (const std::exception& e) {
    // Run never started, so nothing will call Ended and the entry is removed here. The local
    // pointer still holds the connection, which is therefore destroyed after the lock is released.
    IPC2_TRACE("Server::Accept", "cannot start a thread for " + connection->PeerName() + ": " + e.what());
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(connection);
  }
}

void Server::Ended(ServerConnection* connection) {
  // The entry holds this server; it is dropped after the lock is released.
  std::shared_ptr<ServerConnection> entry;
  {
    std::lock_guard lock(connectionsMutex_);
    // The set is ordered by shared pointer and only a raw pointer is at hand, hence the walk
    // through the entries.
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == connection) {
        entry = *it;
        connections_.erase(it);
        break;
      }
    }
    connectionsEnded_.notify_all();
  }
}

// Withdraws the registration first, then stops the listener, and only then closes connections, so
// that the loop below runs when new ones are no longer being taken in.
void Server::Stop(bool closeConnections) {
  {
    // RootStub calls the factory under a shared hold of this mutex. Taking it exclusively waits
    // for the calls in progress, and later ones find active_ false.
    std::unique_lock lock(registrationMutex_);
    active_ = false;
    activeFlag_ = false;
  }
  if (listener_) {
    listener_->Stop();
  }
  // Open connections stay open, but RootStub gives null for them from now on.
  if (!closeConnections) {
    return;
  }
  std::unique_lock lock(connectionsMutex_);
  bool onOwnThread = false;
  for (const auto& connection : connections_) {
    // Close only sets a flag and shuts the socket down. The connection's thread removes the entry
    // itself in Ended, which has to wait for connectionsMutex_ until the wait below releases it.
    connection->Close();
    onOwnThread = onOwnThread || connection->ThreadId() == std::this_thread::get_id();
  }
#if defined(_WIN32)
  // When a DLL unloads at process exit, Windows has already ended every other thread: nobody is left
  // to remove the connections, so closing them is all there is to do.
  (void)onOwnThread;
#else
  // A request handler may stop the server from its connection's own thread. That thread cannot
  // reach Ended before this call returns, so waiting for it would just use up the whole two
  // seconds.
  if (!onOwnThread) {
    connectionsEnded_.wait_for(lock, kConnectionShutdownWait, [this] { return connections_.empty(); });
  }
#endif
}

std::shared_ptr<IStub> Server::RootStub(const std::shared_ptr<ConnectionHandler>& connection) {
  // Fast path for a root stub already made; making one needs the registration lock.
  if (!activeFlag_.load(std::memory_order_acquire)) {
    return nullptr;
  }
  // Object id 0 is the root.
  if (auto stub = connection->GetStub(0)) {
    return stub;
  }
  // A shared lock lets several connections make their root stubs at once. active_ is checked again
  // because Stop may have run since the flag was read.
  std::shared_lock lock(registrationMutex_);
  if (!active_) {
    return nullptr;
  }
  return connection->Tables().GetOrCreateRootStub(registration_.objectAddress, registration_.serviceName,
                                                  registration_.factory, connection);
}

// reader_ is built from the socket and the stream pool, so it must stay declared after both.
ServerConnection::ServerConnection(std::shared_ptr<Server> server, std::unique_ptr<Socket> socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      streams_(std::make_shared<StreamPool>()),
      reader_(*socket_, *streams_) {}

ServerConnection::~ServerConnection() = default;

std::shared_ptr<ByteStream> ServerConnection::Send(std::shared_ptr<ByteStream>, bool) { return nullptr; }

// May be called from other threads. The flag is set first, so the connection's thread finds it set
// when the shutdown wakes it; if Run has not begun yet, it skips the handshake.
void ServerConnection::Close() {
  closed_ = true;
  socket_->Shutdown();
}

void ServerConnection::Refuse(const std::string& reason) {
  IPC2_TRACE("ServerConnection::Handshake", "refused " + socket_->PeerName() + ": " + reason);
  const auto refusal = EncodeRefusal(reason);
  // The result of the write is ignored, as the connection ends either way.
  WriteFrame(*socket_, FrameType::Refusal, 0, refusal.data(), refusal.size());
}

// Checks the peer's user, then its hello frame, the component and the modules. Refused peers are
// told the reason, while a missing or malformed frame just ends the connection. True means that
// the welcome was written.
bool ServerConnection::Handshake() {
  const Registration& registration = server_->GetRegistration();
  // Applies to peers whose name starts with "unix:". A server running as user 1000 accepts users
  // 1000 and 0 and refuses 1001.
  if (auto uid = socket_->PeerUid(); socket_->PeerName().rfind("unix:", 0) == 0) {
    const uint32_t own = CurrentUid();
    if (!uid) {
      Refuse("the peer's credentials cannot be read");
      return false;
    }
    if (*uid != own && *uid != 0) {
      Refuse("user id " + std::to_string(*uid) + " may not use this server (it serves user id " + std::to_string(own) +
             ")");
      return false;
    }
  }
  const int64_t timeoutMs = server_->GetSettings().handshakeTimeoutMs;
  // The deadline is a fixed point in time, counted from here and not from the accept.
  Frame frame = reader_.Next(kLargestHandshakeFrame, Clock::now() + std::chrono::milliseconds(timeoutMs), true);
  const std::string peer = socket_->PeerName();
  switch (frame.status) {
    case Frame::Status::Ok:
      break;
    case Frame::Status::TimedOut:
      IPC2_TRACE("ServerConnection::Handshake",
                 "closed " + peer + ": no handshake within " + std::to_string(timeoutMs) + " ms");
      return false;
    case Frame::Status::Closed:
      IPC2_TRACE("ServerConnection::Handshake", "closed " + peer + ": the peer left during the handshake");
      return false;
    case Frame::Status::TooLarge:
      IPC2_TRACE("ServerConnection::Handshake", "closed " + peer + ": handshake frame of " +
                                                    std::to_string(frame.header.payloadLength) + " bytes is too large");
      return false;
    case Frame::Status::UnknownType:
      IPC2_TRACE("ServerConnection::Handshake",
                 "closed " + peer + ": unknown frame type " + std::to_string(frame.header.type));
      return false;
  }
  if (frame.header.type != static_cast<uint8_t>(FrameType::Hello)) {
    IPC2_TRACE("ServerConnection::Handshake",
               "closed " + peer + ": expected a hello frame, got frame type " + std::to_string(frame.header.type));
    return false;
  }
  Hello hello;
  // Caught here and not in Run, so that the peer learns why its hello was rejected.
  try {
    hello = DecodeHello(frame.payload->Data(), static_cast<size_t>(frame.payload->Size()));
  } catch (const ProtocolError& e) {
    Refuse(e.what());
    return false;
  }
  if (hello.component != registration.component) {
    Refuse("this server serves " + registration.component + ", not " + hello.component);
    return false;
  }
  Welcome welcome;
  welcome.component = registration.component;
  welcome.checksum = registration.checksum;
  for (const auto& module : hello.modules) {
    uint8_t id = 0;
    // An id is the position in the registration plus one, whatever order the client asks in: with
    // a, b, c registered, a hello for c, a yields c=3 and a=1. The bound of 255 keeps the cast
    // from wrapping, which leaves 0 free to mean not found.
    for (size_t i = 0; i < registration.modules.size() && i < 255; ++i) {
      if (registration.modules[i] == module) {
        id = static_cast<uint8_t>(i + 1);
        break;
      }
    }
    if (id == 0) {
      Refuse("module " + module + " is not served by " + registration.component);
      return false;
    }
    welcome.moduleIds.emplace_back(module, id);
  }
  // Must be set before Run makes the handler, whose constructor reads ModuleIds().
  moduleIds_ = welcome.moduleIds;
  const auto payload = EncodeWelcome(welcome);
  return WriteFrame(*socket_, FrameType::Welcome, 0, payload.data(), payload.size());
}

// The body of the connection's thread. Exceptions are caught here because one that leaves a thread
// function ends the process, and because Ended must still be reached.
void ServerConnection::Run() {
  threadId_ = std::this_thread::get_id();
  try {
    if (!closed_ && Handshake()) {
      auto handler = std::make_shared<ConnectionHandler>(shared_from_this());
      // The connector is held only for the call and is null once it is gone. A ClientConnected
      // that throws is traced, and the client is served all the same.
      if (auto connector = server_->LockConnector()) {
        try {
          connector->ClientConnected(handler);
        } catch (const std::exception& e) {
          IPC2_TRACE("ServerConnection::Run", "ClientConnected for " + PeerName() + " threw: " + e.what());
        }
      }
      Serve(handler);
      // Set before Disconnected is called, so IsConnected() is already false there.
      closed_ = true;
      // The objects this connection served are released here, outside every lock.
      handler->Tables().TakeAllStubs().clear();
      if (auto connector = server_->LockConnector()) {
        try {
          connector->Disconnected(handler);
        } catch (const std::exception& e) {
          IPC2_TRACE("ServerConnection::Run", "Disconnected for " + PeerName() + " threw: " + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    IPC2_TRACE("ServerConnection::Run", "connection " + PeerName() + " ended: " + e.what());
  }
  // Also reached after a failed handshake or an exception, where closed_ may still be false.
  closed_ = true;
  socket_->Shutdown();
  std::shared_ptr<Server> server = server_;
  // Comes last: it takes the connection out of the server's set and wakes a Stop that waits for
  // the set to empty.
  server->Ended(this);
}

void ServerConnection::Serve(const std::shared_ptr<ConnectionHandler>& handler) {
  const int64_t largestFrame = server_->GetSettings().maxFrameBytes;
  while (!closed_) {
    Frame frame;
    try {
      // There is no deadline here, so an idle client may stay connected as long as it likes.
      frame = reader_.Next(largestFrame, std::nullopt);
    } catch (const std::exception& e) {
      // No memory for a payload: this connection ends (and says goodbye properly), the others go on.
      IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": cannot read a request: " + e.what());
      return;
    }
    switch (frame.status) {
      case Frame::Status::Ok:
        break;
      case Frame::Status::Closed:
      case Frame::Status::TimedOut:
        return;
      case Frame::Status::TooLarge:
        IPC2_TRACE("ServerConnection::Serve",
                   "closed " + PeerName() + ": frame of " + std::to_string(frame.header.payloadLength) +
                       " bytes exceeds the largest frame of " + std::to_string(largestFrame));
        return;
      case Frame::Status::UnknownType:
        IPC2_TRACE("ServerConnection::Serve",
                   "closed " + PeerName() + ": unknown frame type " + std::to_string(frame.header.type));
        return;
    }
    if (frame.header.type != static_cast<uint8_t>(FrameType::Request)) {
      IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": a client may not send frame type " +
                                                std::to_string(frame.header.type) + " after the handshake");
      return;
    }
    std::shared_ptr<ByteStream> reply;
    // A request that throws costs only its own reply: the client gets a NoReply frame and the loop
    // goes on. The same frame is sent when the connector is gone or returns null.
    try {
      if (auto connector = server_->LockConnector()) {
        reply = connector->Receive(std::move(frame.payload), handler);
      }
    } catch (const std::exception& e) {
      IPC2_TRACE("ServerConnection::Serve", "request from " + PeerName() + " failed: " + e.what());
      reply = nullptr;
    }
    // The answer carries the call id of the request, so the client can match the two.
    const bool written = reply ? WriteFrame(*socket_, FrameType::Reply, frame.header.callId, reply)
                               : WriteFrame(*socket_, FrameType::NoReply, frame.header.callId, nullptr, 0);
    // The stream is given back only after its bytes are written, and before the check below, so
    // that a failed write gives it back too.
    if (reply) {
      handler->Free(std::move(reply));
    }
    if (!written) {
      return;
    }
  }
}

}  // namespace zyk::proglibs::ipc2::detail
