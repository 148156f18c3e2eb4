// SPDX-License-Identifier: MIT
#include "server/server.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/runtimetrace.h"
#include "connection/handshake.h"
#include "ipc2/error.h"
#include "server/serverconnection.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

// How long a closing server waits for its connection threads before leaving them to end alone.
constexpr auto kConnectionShutdownWait = std::chrono::seconds(2);

}  // namespace

Server::Server(Registration registration, std::weak_ptr<Connector> connector, Settings settings)
    : connector_(std::move(connector)),
      settings_(settings),
      component_(registration.component),
      budget_(settings.maxPendingBytes),
      registration_(std::make_shared<const Registration>(std::move(registration))) {}

Server::~Server() {
  if (listener_) {
    listener_->Stop();
  }
}

void Server::Start(const std::string& endpointText) {
  const auto endpoint = TryParseEndpoint(endpointText);
  if (!endpoint) {
    throw ProtocolError("cannot serve " + registration_->component + ": \"" + endpointText + "\" is not an endpoint (" +
                        kEndpointForms + ")");
  }
  requestedEndpoint_ = endpointText;
  listener_ = Listen(*endpoint, settings_);
  std::weak_ptr<Server> weakSelf = weak_from_this();
  listener_->Start([weakSelf](std::unique_ptr<Socket> socket) {
    if (auto self = weakSelf.lock()) {
      self->Accept(std::move(socket));
    }
  });
}

std::string Server::EndpointText() const { return listener_ ? listener_->EndpointText() : ""; }

std::string Server::ListenerFailure() const { return listener_ ? listener_->Failure() : ""; }

void Server::Accept(std::unique_ptr<Socket> socket) {
  std::shared_ptr<ServerConnection> connection;
  {
    std::lock_guard lock(connectionsMutex_);
    if (static_cast<int64_t>(connections_.size()) >= settings_.maxConnections) {
      const std::string reason = "the server is full (" + std::to_string(settings_.maxConnections) + " connections)";
      IPC2_TRACE_REPEATED(refusalTrace_, "Server::Accept", "refused " + socket->PeerName() + ": " + reason);
      WriteRefusal(*socket, reason);
      return;
    }
    connection = std::make_shared<ServerConnection>(shared_from_this(), std::move(socket));
    connections_.insert(connection);
  }
  try {
    std::thread([connection] { connection->Run(); }).detach();
  } catch (const std::exception& e) {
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

std::shared_ptr<const Registration> Server::CurrentRegistration() const {
  std::shared_lock lock(registrationMutex_);
  return registration_;
}

void Server::Replace(Registration registration) {
  component_ = registration.component;
  auto replacement = std::make_shared<const Registration>(std::move(registration));
  {
    std::unique_lock lock(registrationMutex_);
    std::swap(registration_, replacement);
  }
  // The previous factory (and what it holds) is released outside the lock; a handshake that is
  // still reading it keeps its own reference.
  replacement.reset();
}

void Server::Stop(bool closeConnections) {
  // The factory goes with the registration: what it holds is released now (outside the lock), not
  // when the last open connection ends.
  std::shared_ptr<const Registration> previous;
  {
    std::unique_lock lock(registrationMutex_);
    auto withdrawn = std::make_shared<Registration>(*registration_);
    withdrawn->factory = nullptr;
    previous = std::exchange(registration_, std::move(withdrawn));
    withdrawn_ = true;
  }
  previous.reset();
  if (listener_) {
    listener_->Stop();
  }
  if (!closeConnections) {
    return;
  }
  std::unique_lock lock(connectionsMutex_);
  bool onOwnThread = false;
  for (const auto& connection : connections_) {
    connection->Close();
    onOwnThread = onOwnThread || connection->ThreadId() == std::this_thread::get_id();
  }
#if defined(_WIN32)
  // When a DLL unloads at process exit, Windows has already ended every other thread: nobody is left
  // to remove the connections, so closing them is all there is to do.
  (void)onOwnThread;
#else
  if (!onOwnThread) {
    connectionsEnded_.wait_for(lock, kConnectionShutdownWait, [this] { return connections_.empty(); });
  }
#endif
}

std::shared_ptr<IStub> Server::MakeRootStub(ObjectTables& tables,
                                            const std::shared_ptr<ConnectionHandler>& connection) {
  std::shared_lock lock(registrationMutex_);
  if (withdrawn_ || !registration_->factory) {
    return nullptr;
  }
  return tables.GetOrCreateRootStub(registration_->objectAddress, registration_->serviceName, registration_->factory,
                                    connection);
}

}  // namespace zyk::proglibs::ipc2::detail
