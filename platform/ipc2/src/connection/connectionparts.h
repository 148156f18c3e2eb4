// SPDX-License-Identifier: MIT
// What a ConnectionHandler is made of, each part with one job: the channel (socket, framing,
// waiting callers), the object tables (stubs and proxies, ids, counts), the stream pool (buffer
// reuse, shared with the channel's frame reader), the module ids of the handshake, what stubs
// keep for after their reply and what the serving loop learns about the request in service. Whoever builds a handler's
// parts (the connector for a client, the server connection for a server) keeps a reference to them and uses them
// directly; nothing else reaches them.
#pragma once

#include <functional>
#include <memory>

#include "connection/channel.h"
#include "connection/clientchannel.h"
#include "connection/deferreddrops.h"
#include "connection/moduleids.h"
#include "connection/objecttables.h"
#include "connection/servedrequest.h"
#include "connection/streampool.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/requestenvelope.h"

namespace zyk::proglibs::ipc2 {

struct ConnectionHandler::Parts {
  // Makes a serving connection's root stub into its tables, on its first root request; empty once
  // nothing is registered.
  using RootStubMaker =
      std::function<std::shared_ptr<IStub>(detail::ObjectTables&, const std::shared_ptr<ConnectionHandler>&)>;

  // Not connected: a pool of its own, no channel.
  Parts(bool isServer, detail::ModuleIds moduleIds)
      : isServer(isServer), moduleIds(std::move(moduleIds)), streams(std::make_shared<detail::StreamPool>()) {}
  // The client side of a connection.
  Parts(detail::ModuleIds moduleIds, std::shared_ptr<detail::StreamPool> streams,
        std::shared_ptr<detail::ClientChannel> channel)
      : isServer(false),
        moduleIds(std::move(moduleIds)),
        streams(std::move(streams)),
        client(channel.get()),
        channel(std::move(channel)) {}
  // The server side of a connection.
  Parts(detail::ModuleIds moduleIds, std::shared_ptr<detail::StreamPool> streams,
        std::shared_ptr<detail::Channel> channel, RootStubMaker makeRootStub)
      : isServer(true),
        moduleIds(std::move(moduleIds)),
        streams(std::move(streams)),
        channel(std::move(channel)),
        makeRootStub(std::move(makeRootStub)) {}

  const bool isServer;
  const detail::ModuleIds moduleIds;
  const std::shared_ptr<detail::StreamPool> streams;
  detail::ClientChannel* const client = nullptr;   // the channel, on the client side: it sends requests
  const std::shared_ptr<detail::Channel> channel;  // empty: not connected
  const RootStubMaker makeRootStub;                // the server side's
  detail::ObjectTables tables;
  detail::DeferredDrops dropAfterReply;  // kept by stubs until the serving loop has written the reply
  detail::ServedRequest served;          // the server side's: the request its stub is handling

  // The stub a request for `objectId` goes to, or empty: the one in the connection's table, else,
  // for the root object on a serving connection that has none yet, the one the registration makes.
  // Inline, as the runtime's own: not exported from the library.
  static std::shared_ptr<IStub> StubForRequest(const std::shared_ptr<ConnectionHandler>& handler, int32_t objectId) {
    std::shared_ptr<IStub> stub = handler->GetStub(objectId);
    // The root object is the connection's own once made: only a connection without one needs the
    // registration, so a withdrawn or replaced registration leaves open connections working.
    Parts& parts = *handler->parts_;
    if (!stub && objectId == RequestEnvelope::kRootObjectId && parts.makeRootStub) {
      stub = parts.makeRootStub(parts.tables, handler);
    }
    return stub;
  }
};

}  // namespace zyk::proglibs::ipc2
