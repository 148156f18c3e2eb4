// SPDX-License-Identifier: MIT
#include "ipc2/connectionhandler.h"

#include <string>

#include "connection/connectionparts.h"
#include "connection/handshake.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"

namespace zyk::proglibs::ipc2 {

namespace detail {
Channel::~Channel() = default;
}  // namespace detail

// Leaves the handler without a channel: `client` and `channel` stay null, so Send finds nobody to
// send to, Close does nothing and PeerName answers "unconnected".
ConnectionHandler::ConnectionHandler(bool isServer, std::vector<std::string> modules)
    : parts_(std::make_unique<Parts>(isServer, detail::NumberModules(modules))) {}

ConnectionHandler::ConnectionHandler(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Defaulted here, where Parts is a complete type: a unique_ptr can only delete what it sees whole.
ConnectionHandler::~ConnectionHandler() = default;

std::shared_ptr<ByteStream> ConnectionHandler::Allocate(int32_t size) { return parts_->streams->Take(size); }

namespace {
// Read when a call fails (or might be refused), so that the setting applies to open connections too.
bool CallFailuresThrow() { return GetSettings().callFailures == CallFailures::Throw; }
}  // namespace

std::shared_ptr<ByteStream> ConnectionHandler::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  // Only a client sends requests; a server's handler and an unconnected one get no reply.
  if (!parts_->client) {
    // A one-way request gets null whether it was sent or not, so it is dropped here without a
    // throw.
    if (waitForReply && CallFailuresThrow()) {
      throw CallError(CallError::Cause::ConnectionLost, PeerName(), "not connected",
                      "no reply: this connection handler (" + PeerName() + ") sends no requests");
    }
    return nullptr;
  }
  detail::ClientChannel& client = *parts_->client;
  // Worked out before `request` is moved from. Refusing makes sense only where the failure can be
  // thrown. With a server limit of 1000, a request of 1001 bytes is refused and one of 1000 goes
  // out; a limit of 0 means none was told, and nothing is refused.
  const bool refuse = waitForReply && request && client.ExceedsServerLimit(request->Size()) && CallFailuresThrow();
  detail::Unanswered whyNone;
  auto reply = client.Send(std::move(request), waitForReply, refuse, &whyNone);
  // The setting is read again after the wait, so a change made meanwhile decides how this call
  // fails. For a one-way call null is the normal result.
  if (!reply && waitForReply && CallFailuresThrow()) {
    throw CallError(whyNone.cause, client.PeerName(), whyNone.reason, whyNone.text);
  }
  return reply;
}

// Unlike Send, this ignores the callFailures setting: it waits for the reply, refuses a request
// over the server's limit, and turns a missing reply into a CallError, so the caller never gets
// null.
std::shared_ptr<ByteStream> ConnectionHandler::Call(std::shared_ptr<ByteStream> request) {
  if (!parts_->client) {
    throw CallError(CallError::Cause::ConnectionLost, PeerName(), "not connected",
                    "no reply: this connection handler (" + PeerName() + ") sends no requests");
  }
  detail::Unanswered whyNone;
  auto reply = parts_->client->Send(std::move(request), true, true, &whyNone);
  if (!reply) {
    throw CallError(whyNone.cause, parts_->client->PeerName(), whyNone.reason, whyNone.text);
  }
  return reply;
}

void ConnectionHandler::Free(std::shared_ptr<ByteStream> stream) {
  // Noted before the move: afterwards `stream` is empty and the pool may hand the buffer to its
  // next user.
  parts_->served.NoteFreed(stream.get());
  parts_->streams->Give(std::move(stream));
}

void ConnectionHandler::DropAfterReply(std::shared_ptr<void> values) {
  // Only a serving connection writes replies; anywhere else the values go at once.
  if (parts_->isServer && parts_->channel) {
    // Held until the serving loop calls DropAll, after the reply is written.
    parts_->dropAfterReply.Keep(std::move(values));
  }
}

uint8_t ConnectionHandler::GetModuleId(const std::string& moduleName) {
  return detail::FindModuleId(parts_->moduleIds, moduleName);
}

bool ConnectionHandler::IsServer() { return parts_->isServer; }

std::shared_ptr<IStub> ConnectionHandler::GetStub(int32_t objectId) { return parts_->tables.GetStub(objectId); }

std::shared_ptr<IStub> ConnectionHandler::GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                                          StubFactory factory) {
  // weak_from_this().lock() yields null when no shared_ptr owns this handler, where
  // shared_from_this() would throw.
  return parts_->tables.GetOrCreateStub(objectAddress, interfaceName, factory, weak_from_this().lock());
}

std::shared_ptr<IProxy> ConnectionHandler::GetOrCreateProxy(int32_t objectId, ProxyFactory factory) {
  return parts_->tables.GetOrCreateProxy(objectId, factory, weak_from_this().lock());
}

void ConnectionHandler::RemoveProxy(int32_t objectId) { parts_->tables.RemoveProxy(objectId); }

void ConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int32_t count,
                                                   const std::string& interfaceName) {
  parts_->tables.DecreaseStubReferenceCount(stub, count, interfaceName);
}

std::string ConnectionHandler::PeerName() const {
  return parts_->channel ? parts_->channel->PeerName() : "unconnected";
}

bool ConnectionHandler::IsConnected() const { return parts_->channel && parts_->channel->IsConnected(); }

void ConnectionHandler::Close() {
  if (parts_->channel) {
    parts_->channel->Close();
  }
}

// Empty means still connected. Only a client's channel records a detailed reason; the server side
// can tell no more than "closed".
std::string ConnectionHandler::LostReason() const {
  if (parts_->client) {
    return parts_->client->LostReason();
  }
  if (!parts_->channel) {
    return "not connected";
  }
  return parts_->channel->IsConnected() ? "" : "closed";
}

void ConnectionHandler::OnLost(std::function<void(const std::string& reason)> callback) {
  if (!parts_->client) {
    throw Error("OnLost needs a client connection; " + PeerName() + " is none");
  }
  // Refused on the caller's own thread: an empty std::function throws only when it is run, which
  // would be later, on the watcher's thread.
  if (!callback) {
    throw Error("OnLost on " + PeerName() + " needs a callback");
  }
  parts_->client->OnLost(std::move(callback));
}

// Only stores the reason with the request in service; nothing is sent from here.
void ConnectionHandler::SetNoReplyReason(const std::string& reason) { parts_->served.SetNoReplyReason(reason); }

}  // namespace zyk::proglibs::ipc2
