// SPDX-License-Identifier: MIT
#include "ipc2/connectionhandler.h"

#include <string>

#include "channel.h"
#include "ipc2/error.h"
#include "objecttables.h"

namespace zyk::proglibs::ipc2 {

namespace detail {
// Forwards the work of one connection to two parts: the object tables, which hand out streams,
// stubs and proxies, and the channel, which carries requests to the peer. A handler built from a
// role and module names has tables but no channel, so it counts as unconnected and its sends give
// null. One built from a channel takes its role, module ids and stream pool from that channel.
Channel::~Channel() = default;
}  // namespace detail

namespace {

std::vector<std::pair<std::string, uint8_t>> NumberModules(const std::vector<std::string>& modules) {
  std::vector<std::pair<std::string, uint8_t>> ids;
  for (size_t i = 0; i < modules.size(); ++i) {
    // Ids are the position plus one and must fit in a uint8_t: the first module gets 1, index 254
    // gets 255, and index 255 would wrap to 0.
    if (i >= 255) {
      throw Error("a connection carries at most 255 modules, " + std::to_string(modules.size()) + " given");
    }
    ids.emplace_back(modules[i], static_cast<uint8_t>(i + 1));
  }
  return ids;
}

}  // namespace

ConnectionHandler::ConnectionHandler(bool isServer, std::vector<std::string> modules)
    : isServer_(isServer), tables_(std::make_unique<detail::ObjectTables>(NumberModules(modules))) {}

// The channel must not be null. The other initializers read channel_, because the parameter has
// already been moved from; this needs channel_ to be declared before them.
ConnectionHandler::ConnectionHandler(std::shared_ptr<detail::Channel> channel)
    : channel_(std::move(channel)),
      isServer_(channel_->IsServer()),
      tables_(std::make_unique<detail::ObjectTables>(channel_->ModuleIds(), channel_->Streams())) {}

ConnectionHandler::~ConnectionHandler() = default;

std::shared_ptr<ByteStream> ConnectionHandler::Allocate(int32_t size) { return tables_->Allocate(size); }

std::shared_ptr<ByteStream> ConnectionHandler::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  if (!channel_) {
    return nullptr;
  }
  return channel_->Send(std::move(request), waitForReply);
}

void ConnectionHandler::Free(std::shared_ptr<ByteStream> stream) { tables_->Free(std::move(stream)); }

uint8_t ConnectionHandler::GetModuleId(const std::string& moduleName) { return tables_->ModuleId(moduleName); }

bool ConnectionHandler::IsServer() { return isServer_; }

std::shared_ptr<IStub> ConnectionHandler::GetStub(int32_t objectId) { return tables_->GetStub(objectId); }

std::shared_ptr<IStub> ConnectionHandler::GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                                          StubFactory factory) {
  // weak_from_this().lock() gives null, where shared_from_this() would throw, if no shared pointer
  // owns this handler.
  return tables_->GetOrCreateStub(objectAddress, interfaceName, factory, weak_from_this().lock());
}

std::shared_ptr<IProxy> ConnectionHandler::GetOrCreateProxy(int32_t objectId, ProxyFactory factory) {
  return tables_->GetOrCreateProxy(objectId, factory, weak_from_this().lock());
}

void ConnectionHandler::RemoveProxy(int32_t objectId) { tables_->RemoveProxy(objectId); }

void ConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int32_t count,
                                                   const std::string& interfaceName) {
  tables_->DecreaseStubReferenceCount(stub, count, interfaceName);
}

std::string ConnectionHandler::PeerName() const { return channel_ ? channel_->PeerName() : "unconnected"; }

bool ConnectionHandler::IsConnected() const { return channel_ && channel_->IsConnected(); }

void ConnectionHandler::Close() {
  if (channel_) {
    channel_->Close();
  }
}

detail::ObjectTables& ConnectionHandler::Tables() { return *tables_; }

}  // namespace zyk::proglibs::ipc2
