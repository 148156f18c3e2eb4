// SPDX-License-Identifier: MIT
// The object tables of one connection.
//
// Two id spaces share one counter: stub ids are chosen here (the server side hands them out), proxy
// ids are chosen by the peer and only looked up. Id 0 is the root stub of a registration. Ids are
// never reused on a connection.
//
// One mutex guards the maps; it is held only for map work and the reference-count calls, never while
// a factory runs. Factories run under a separate recursive creation mutex, so that two threads that
// decode the same reference at once make one proxy (not two that each give a reference back), while
// a factory may still call back into the tables. Entries removed under the lock are handed back to
// the caller, who drops them after releasing it: a stub's destructor releases user objects.
//
// On a serving connection the stubs a peer can make the server hold are bounded, per connection and
// per server (LimitStubs); the root stub, one per connection, is not counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc2/error.h"
#include "ipc2/proxystub.h"

namespace zyk::proglibs::ipc2 {

class ConnectionHandler;

namespace detail {

// A new stub past a limit: the request that would have made it gets no reply.
class ObjectLimitReached : public Error {
 public:
  ObjectLimitReached(const std::string& what, bool serverWide) : Error(what), serverWide_(serverWide) {}
  // The server's limit, not the connection's.
  bool ServerWide() const { return serverWide_; }

 private:
  bool serverWide_;
};

// The stubs the connections of one server hold together, against the server's limit; each
// connection's tables take one for every stub they make and give it back when the stub goes.
class ServerStubCount {
 public:
  explicit ServerStubCount(int64_t limit) : limit_(limit) {}
  bool TryTake();
  void Give(int64_t count) { held_.fetch_sub(count); }
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

struct ObjectTables {
  ObjectTables() = default;
  ObjectTables(const ObjectTables&) = delete;
  ObjectTables& operator=(const ObjectTables&) = delete;
  ~ObjectTables();

  // Bounds the stubs this connection makes (its root stub aside): at most `perConnection` at once,
  // each also counted against `server`. Past either, GetOrCreateStub throws ObjectLimitReached.
  // Set by a serving connection before it serves.
  void LimitStubs(int64_t perConnection, std::shared_ptr<ServerStubCount> server);

  std::shared_ptr<IStub> GetStub(int32_t objectId);
  std::shared_ptr<IStub> GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                         const StubFactory& factory, const std::shared_ptr<ConnectionHandler>& self);
  // The root stub (id 0), made by `factory` when there is none; `factory` may return empty.
  std::shared_ptr<IStub> GetOrCreateRootStub(void* objectAddress, const std::string& serviceName,
                                             const StubFactory& factory,
                                             const std::shared_ptr<ConnectionHandler>& self);
  std::shared_ptr<IProxy> GetOrCreateProxy(int32_t objectId, const ProxyFactory& factory,
                                           const std::shared_ptr<ConnectionHandler>& self);
  void RemoveProxy(int32_t objectId);
  void DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int32_t count, const std::string& interfaceName);
  // Empties the stub table; the caller drops the result outside any lock.
  std::vector<std::shared_ptr<IStub>> TakeAllStubs();
  size_t StubCount() const;
  size_t ProxyCount() const;

 private:
  using StubKey = std::pair<void*, std::string>;

  // Counts `count` limited stubs as gone, here and at the server.
  void GiveBackStubs(int64_t count);
  void GiveBackStubsLocked(int64_t count);

  mutable std::mutex mutex_;
  std::recursive_mutex creationMutex_;
  int32_t nextObjectId_ = 1;
  std::map<int32_t, std::shared_ptr<IStub>> stubsById_;
  std::map<StubKey, int32_t> stubIdsByObject_;
  std::map<int32_t, std::weak_ptr<IProxy>> proxiesById_;
  // Stubs made by GetOrCreateStub that are in the table or being made (all under mutex_).
  int64_t limitedStubs_ = 0;
  int64_t stubLimit_ = INT64_MAX;
  std::shared_ptr<ServerStubCount> serverStubs_;
};

}  // namespace detail
}  // namespace zyk::proglibs::ipc2
