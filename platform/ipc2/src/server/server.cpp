// SPDX-License-Identifier: MIT
#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "base/environment.h"
#include "base/runtimetrace.h"
#include "base/thread.h"
#include "base/workerpool.h"
#include "connection/handshake.h"
#include "ipc2/error.h"
#include "server/serverconnection.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

// How long a closing server waits for its connection threads before leaving them to end alone.
constexpr auto kConnectionShutdownWait = std::chrono::seconds(2);

// Every connection takes a descriptor, and the process keeps a reserve (a quarter of the limit, at
// most this) for its own files, its client connections and the short-lived socket that tells a
// client the server is full.
constexpr int64_t kDescriptorReserve = 64;

// The connection cap the descriptors can hold: the soft limit is raised as far as `cap` needs (and
// the hard limit allows). When that is not enough, the default cap is lowered to what they hold; a
// cap set explicitly is kept (accepting then backs off while descriptors run out). Either is said in
// a trace record.
int64_t CapWithinDescriptors(int64_t cap, const std::string& what) {
  const int64_t wanted = cap > INT64_MAX - kDescriptorReserve ? INT64_MAX : cap + kDescriptorReserve;
  const auto limits = RaiseDescriptorLimit(wanted);
  if (!limits) {
    return cap;
  }
  const int64_t usable = limits->soft - std::min(kDescriptorReserve, limits->soft / 4);
  if (usable >= cap) {
    return cap;
  }
  const bool isDefault = cap == Settings{}.maxConnections;
  const int64_t used = isDefault ? std::max<int64_t>(1, usable) : cap;
  IPC2_TRACE("Server::Start", what + ": the descriptor limit is " + std::to_string(limits->soft) + " (hard limit " +
                                  std::to_string(limits->hard) + "), too low for " + std::to_string(cap) +
                                  " connections: serving at most " + std::to_string(used));
  return used;
}

// A handshake that has taken a fifth of the handshake time (1 s by default) crawls: when the
// server must make room, it may be closed for a new connection.
std::chrono::milliseconds StalledHandshake(int64_t handshakeTimeoutMs) {
  return std::chrono::milliseconds(std::clamp<int64_t>(handshakeTimeoutMs / 5, 1, INT32_MAX));
}

}  // namespace

Server::Server(Registration registration, std::weak_ptr<Connector> connector, Settings settings)
    : connector_(std::move(connector)),
      settings_(settings),
      component_(registration.component),
      budget_(settings.maxPendingBytes),
      stubs_(std::make_shared<ServerStubCount>(settings.maxServerObjects)),
      registration_(std::make_shared<const Registration>(std::move(registration))),
      // Half the connections at most shake hands at once: the rest are kept for handshaken clients.
      handshakes_(std::min(settings.maxHandshakes, settings.maxConnections / 2), settings.maxHandshakesPerAddress,
                  StalledHandshake(settings.handshakeTimeoutMs)) {}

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
  settings_.maxConnections =
      CapWithinDescriptors(settings_.maxConnections, "serving " + registration_->component + " on " + endpointText);
  listener_ = Listen(*endpoint, settings_);
  // A worker waits before the first client comes: its handshake starts at once.
  WorkerPool::Shared().Warm(WorkerStackBytes());
  std::weak_ptr<Server> weakSelf = weak_from_this();
  listener_->Start([weakSelf](std::unique_ptr<Socket> socket) {
    if (auto self = weakSelf.lock()) {
      self->Accept(std::move(socket));
    }
  });
}

size_t Server::WorkerStackBytes() const {
  const int64_t asked = std::min<int64_t>(settings_.workerStackBytes, int64_t{1} << 30);
  return std::max(kWorkerStackBytes, static_cast<size_t>(std::max<int64_t>(asked, 0)));
}

std::string Server::EndpointText() const { return listener_ ? listener_->EndpointText() : ""; }

std::string Server::ListenerFailure() const { return listener_ ? listener_->Failure() : ""; }

void Server::Accept(std::unique_ptr<Socket> socket) {
  // Where a new connection is admitted, on the accepting thread, before any work is done for it:
  // everything else (the peer check, TLS, the handshake) runs on a worker, so that the next accept
  // never waits for it.
  const std::string address = socket->SourceAddress();
  auto connection = std::make_shared<ServerConnection>(shared_from_this(), std::move(socket));
  if (auto refusal = Admit(connection, address)) {
    IPC2_TRACE_REPEATED(refusalTrace_, "Server::Accept", "refused " + connection->PeerName() + ": " + *refusal);
    // A TLS socket writes it in the clear: its client reads it in place of the server's hello.
    WriteRefusal(connection->GetSocket(), *refusal);
    return;
  }
  std::optional<std::string> failure;
#if defined(__linux__)
  try {
    WorkerPool::Shared().Post([connection] { connection->Run(); });
  } catch (const std::exception& e) {
    failure = e.what();
  }
#else
  // A connection gets a thread of its own at once: the pool, which starts workers one by one, lets a
  // burst of clients under Wine queue up past the handshake limit. The thread ends when the
  // connection is parked (named pipes; transport/pipes_windows.cpp), which is then resumed on a
  // worker; a connection that cannot be parked (TCP) keeps it while it is open.
  failure = StartDetachedThread([connection] { connection->Run(); }, WorkerStackBytes());
#endif
  if (failure) {
    IPC2_TRACE("Server::Accept", "cannot hand " + connection->PeerName() + " on: " + *failure);
    handshakes_.Leave(connection.get());
    std::lock_guard lock(connectionsMutex_);
    connections_.erase(connection);
  }
}

std::optional<std::string> Server::Admit(const std::shared_ptr<ServerConnection>& connection,
                                         const std::string& address) {
  std::lock_guard lock(connectionsMutex_);
  if (static_cast<int64_t>(connections_.size()) >= settings_.maxConnections) {
    return "the server is full (" + std::to_string(settings_.maxConnections) + " connections)";
  }
  std::weak_ptr<ServerConnection> weak = connection;
  std::string evicted;
  auto refusal = handshakes_.Admit(HandshakeAdmission::Pending{connection.get(), address,
                                                               [weak] {
                                                                 auto held = weak.lock();
                                                                 return !held || held->GetSocket().HasSentAnything();
                                                               },
                                                               [weak] {
                                                                 if (auto held = weak.lock()) {
                                                                   held->Close();
                                                                 }
                                                               }},
                                   HandshakeAdmission::Clock::now(), &evicted);
  if (refusal) {
    return refusal;
  }
  if (!evicted.empty()) {
    IPC2_TRACE_REPEATED(evictionTrace_, "Server::Accept",
                        "closed " + evicted + ", to make room for " + connection->PeerName() + " (" +
                            std::to_string(handshakes_.Count()) + " connections shaking hands)");
  }
  connections_.insert(connection);
  return std::nullopt;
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
    onOwnThread = onOwnThread || connection->ServingThread() == std::this_thread::get_id();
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
