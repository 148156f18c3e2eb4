// SPDX-License-Identifier: MIT
#include "ipc2/connector.h"

#include <map>
#include <mutex>
#include <new>

#include "base/processend.h"
#include "base/runtimetrace.h"
#include "connection/clientchannel.h"
#include "connection/connectionparts.h"
#include "connection/handshake.h"
#include "ipc2/error.h"
#include "ipc2/requestenvelope.h"
#include "ipc2/settings.h"
#include "server/server.h"

namespace zyk::proglibs::ipc2 {

namespace {

// The endpoints the registrations of this process listen on, by component. Leaked on purpose:
// connectors may end in static destructors.
struct ServedEndpoints {
  std::mutex mutex;
  std::map<std::string, std::string> byComponent;
};

ServedEndpoints& Served() {
  static auto* served = new ServedEndpoints;
  return *served;
}

void NoteServed(const detail::Server& server) {
  ServedEndpoints& served = Served();
  std::lock_guard lock(served.mutex);
  served.byComponent[server.Component()] = server.EndpointText();
}

// Only the entry of this server: another connector may serve the component elsewhere meanwhile.
void ForgetServed(const detail::Server& server) {
  ServedEndpoints& served = Served();
  std::lock_guard lock(served.mutex);
  auto found = served.byComponent.find(server.Component());
  if (found != served.byComponent.end() && found->second == server.EndpointText()) {
    served.byComponent.erase(found);
  }
}

}  // namespace

std::string ServedEndpoint(const std::string& component) {
  ServedEndpoints& served = Served();
  std::lock_guard lock(served.mutex);
  auto found = served.byComponent.find(component);
  return found == served.byComponent.end() ? "" : found->second;
}

IReceiver::~IReceiver() = default;
Ipc::IServerListener::~IServerListener() = default;

Connector::Connector() = default;

Connector::~Connector() {
  // At process exit this closes what is still served, so no socket file stays behind.
  if (server_ && detail::ProcessIsEnding()) {
    // Every other thread is gone, and may have held any of the server's locks: the server is left
    // as it is, and the system closes its pipes and sockets (Windows has no socket files).
    try {
      new std::shared_ptr<detail::Server>(std::move(server_));
    } catch (const std::bad_alloc&) {
      // No memory left for the holder: the server is stopped the usual way below.
    }
  }
  if (server_) {
    ForgetServed(*server_);
    try {
      server_->Stop(true);
    } catch (...) {
      // A destructor must not throw; the listener's own cleanup already ran.
    }
  }
}

void Connector::LogCall(const std::string& text) {
  detail::TraceEvent(__FILE__, __LINE__, detail::kCallLogLevel, "Connector::LogCall", text);
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream> request,
                                               std::shared_ptr<ConnectionHandler> connection) {
  const int32_t objectId = RequestEnvelope::ReadObjectId(*request);
  std::shared_ptr<IStub> stub = ConnectionHandler::Parts::StubForRequest(connection, objectId);
  if (!stub) {
    IPC2_TRACE("Connector::Receive",
               objectId == RequestEnvelope::kRootObjectId
                   ? "root request from " + connection->PeerName() + " while nothing is registered"
                   : "request from " + connection->PeerName() + " for unknown object id " + std::to_string(objectId));
    connection->SetNoReplyReason(objectId == RequestEnvelope::kRootObjectId
                                     ? std::string("nothing is registered to answer the root request")
                                     : "no object " + std::to_string(objectId) + " on this connection");
    return nullptr;
  }
  return stub->Receive(std::move(request), std::move(connection));
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}
void Connector::ClientConnected(std::shared_ptr<ConnectionHandler>) {}
void Connector::Disconnected() {}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& component, const std::string& target,
                                                          const std::vector<std::string>& modules) {
  const std::string endpointText = target.empty() ? ResolveEndpoint(component) : target;
  const auto endpoint = detail::TryParseEndpoint(endpointText);
  if (!endpoint) {
    throw ConnectError("cannot connect to " + component + ": \"" + endpointText + "\" is not an endpoint (" +
                       detail::kEndpointForms + ")");
  }
  auto streams = std::make_shared<detail::StreamPool>();
  auto opened = detail::ClientChannel::Open(*endpoint, component, modules, GetSettings(), streams);
  return std::make_shared<ConnectionHandler>(std::make_unique<ConnectionHandler::Parts>(
      std::move(opened.moduleIds), std::move(streams), std::move(opened.channel)));
}

void Connector::SetProtocolChecksum(const std::string& checksum) { protocolChecksum_ = checksum; }

void Connector::RegisterServerImpl(const std::string& component, bool, const std::string& serviceName,
                                   void* objectAddress, StubFactory factory, const std::vector<std::string>& modules) {
  std::weak_ptr<Connector> self = weak_from_this();
  if (self.expired()) {
    throw ProtocolError("cannot serve " + component + ": the connector must be owned by a shared pointer");
  }
  if (!factory) {
    throw ProtocolError("cannot serve " + component + ": no root stub factory given");
  }
  detail::ModuleIds moduleIds;
  try {
    moduleIds = detail::NumberModules(modules);
  } catch (const Error& e) {
    throw ProtocolError("cannot serve " + component + ": " + e.what());
  }
  const std::string endpoint = ResolveEndpoint(component);
  detail::Registration registration{component,          serviceName,          objectAddress,
                                    std::move(factory), std::move(moduleIds), protocolChecksum_};
  // The same endpoint as asked for before, or as it turned out (tcp:HOST:0 became a port), while its
  // listener still accepts.
  if (server_ && (server_->RequestedEndpoint() == endpoint || server_->EndpointText() == endpoint) &&
      server_->ListenerFailure().empty()) {
    // Same endpoint: the listening socket stays, so no client finds it closed in between.
    ForgetServed(*server_);
    server_->Replace(std::move(registration));
    NoteServed(*server_);
    return;
  }
  UnregisterServerImpl();
  auto server = std::make_shared<detail::Server>(std::move(registration), self, GetSettings());
  server->Start(endpoint);
  NoteServed(*server);
  server_ = std::move(server);
}

void Connector::UnregisterServerImpl() {
  if (!server_) {
    return;
  }
  std::shared_ptr<detail::Server> server = std::move(server_);
  ForgetServed(*server);
  server->Stop(false);
  Disconnected();
}

std::string Connector::ListeningEndpoint() const { return server_ ? server_->EndpointText() : ""; }

std::string Connector::ListenerFailure() const { return server_ ? server_->ListenerFailure() : ""; }

}  // namespace zyk::proglibs::ipc2
