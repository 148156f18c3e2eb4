// SPDX-License-Identifier: MIT
// What a ConnectionHandler is made of, each part with one job: the channel (socket, framing,
// waiting callers), the object tables (stubs and proxies, ids, counts), the stream pool (buffer
// reuse, shared with the channel's frame reader), the module ids of the handshake and what stubs
// keep for after their reply.
#pragma once

#include <memory>

#include "connection/afterreply.h"
#include "connection/channel.h"
#include "connection/moduleids.h"
#include "connection/objecttables.h"
#include "connection/streampool.h"
#include "ipc2/connectionhandler.h"

namespace zyk::proglibs::ipc2 {

struct ConnectionHandler::Parts {
  // A handler that is not connected gets a pool of its own.
  Parts(bool isServer, detail::ModuleIds moduleIds, std::shared_ptr<detail::StreamPool> streams = nullptr,
        std::shared_ptr<detail::Channel> channel = nullptr)
      : isServer(isServer),
        moduleIds(std::move(moduleIds)),
        streams(streams ? std::move(streams) : std::make_shared<detail::StreamPool>()),
        channel(std::move(channel)) {}

  const bool isServer;
  const detail::ModuleIds moduleIds;
  const std::shared_ptr<detail::StreamPool> streams;
  const std::shared_ptr<detail::Channel> channel;  // empty: not connected
  detail::ObjectTables tables;
  detail::AfterReply afterReply;  // kept by stubs until the serving loop has written the reply

  // The parts of a handler, for the runtime's own use (a nested type may reach the private member).
  static Parts& Of(ConnectionHandler& handler) { return *handler.parts_; }
};

}  // namespace zyk::proglibs::ipc2
