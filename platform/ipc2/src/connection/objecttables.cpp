// SPDX-License-Identifier: MIT
#include "connection/objecttables.h"

#include <string>

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {

// Keeps one connection's stubs and proxies findable by id, and its stubs also by object address
// and interface, so that an object handed out twice keeps one id. GetOrCreateStub reserves a place
// under mutex_, here and in the shared ServerStubCount, runs the factory without mutex_, then
// enters the stub in both maps. The place is given back when the factory fails, when the last
// reference goes, or when the tables are emptied or destroyed. Where both mutexes are needed,
// creationMutex_ is taken first.
bool ServerStubCount::TryTake() {
  int64_t held = held_.load();
  do {
    if (held >= limit_) {
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + 1));
  return true;
}

ObjectTables::~ObjectTables() {
  if (serverStubs_) {
    // The server's count outlives this connection, so places still taken here would otherwise stay
    // lost to the other connections.
    serverStubs_->Give(limitedStubs_);
  }
}

void ObjectTables::LimitStubs(int64_t perConnection, std::shared_ptr<ServerStubCount> server) {
  std::lock_guard lock(mutex_);
  stubLimit_ = perConnection;
  // Stubs made earlier were never taken from `server` but would be given back to it, so this has
  // to come before the first stub.
  serverStubs_ = std::move(server);
}

std::shared_ptr<IStub> ObjectTables::GetStub(int32_t objectId) {
  std::lock_guard lock(mutex_);
  auto found = stubsById_.find(objectId);
  return found == stubsById_.end() ? nullptr : found->second;
}

std::shared_ptr<IStub> ObjectTables::GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                                     const StubFactory& factory,
                                                     const std::shared_ptr<ConnectionHandler>& self) {
  std::lock_guard creation(creationMutex_);
  int32_t objectId = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = stubIdsByObject_.find(StubKey{objectAddress, interfaceName});
    if (found != stubIdsByObject_.end()) {
      auto stub = stubsById_.at(found->second);
      // Done under mutex_, so that DecreaseStubReferenceCount cannot drop the stub between the
      // lookup and the new reference.
      stub->IncreaseReferenceCount();
      return stub;
    }
    if (limitedStubs_ >= stubLimit_) {
      throw ObjectLimitReached("a new " + interfaceName + " object is refused: the connection holds " +
                                   std::to_string(limitedStubs_) +
                                   " objects, as many as IPC2_MAX_CONNECTION_OBJECTS allows",
                               false);
    }
    // The last test that can fail, after the connection's own limit, so a refusal leaves nothing
    // to undo.
    if (serverStubs_ && !serverStubs_->TryTake()) {
      throw ObjectLimitReached("a new " + interfaceName + " object is refused: the server's connections hold " +
                                   std::to_string(serverStubs_->Limit()) +
                                   " objects, as many as IPC2_MAX_SERVER_OBJECTS allows",
                               true);
    }
    ++limitedStubs_;
    // The id is used up even if the factory fails: after 1, a failed 2 is followed by 3.
    objectId = nextObjectId_++;
  }
  std::shared_ptr<IStub> stub;
  try {
    stub = factory(objectAddress, objectId, self);
  } catch (...) {
    GiveBackStubs(1);
    throw;
  }
  if (!stub) {
    GiveBackStubs(1);
    throw Error("the stub factory for " + interfaceName + " made no stub for object id " + std::to_string(objectId));
  }
  std::lock_guard lock(mutex_);
  stubsById_[objectId] = stub;
  stubIdsByObject_[StubKey{objectAddress, interfaceName}] = objectId;
  return stub;
}

void ObjectTables::GiveBackStubs(int64_t count) {
  std::lock_guard lock(mutex_);
  GiveBackStubsLocked(count);
}

// The caller holds mutex_, which is not recursive; locking it again here would deadlock.
void ObjectTables::GiveBackStubsLocked(int64_t count) {
  limitedStubs_ -= count;
  if (serverStubs_) {
    serverStubs_->Give(count);
  }
}

std::shared_ptr<IStub> ObjectTables::GetOrCreateRootStub(void* objectAddress, const std::string& serviceName,
                                                         const StubFactory& factory,
                                                         const std::shared_ptr<ConnectionHandler>& self) {
  std::lock_guard creation(creationMutex_);
  {
    std::lock_guard lock(mutex_);
    auto found = stubsById_.find(0);
    if (found != stubsById_.end()) {
      // The existing root is returned whatever address or name is passed, and without another
      // reference.
      return found->second;
    }
  }
  std::shared_ptr<IStub> stub = factory(objectAddress, 0, self);
  if (!stub) {
    // Nothing is stored, so a later call runs the factory again.
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  stubsById_[0] = stub;
  stubIdsByObject_[StubKey{objectAddress, serviceName}] = 0;
  return stub;
}

std::shared_ptr<IProxy> ObjectTables::GetOrCreateProxy(int32_t objectId, const ProxyFactory& factory,
                                                       const std::shared_ptr<ConnectionHandler>& self) {
  std::lock_guard creation(creationMutex_);
  {
    std::lock_guard lock(mutex_);
    auto found = proxiesById_.find(objectId);
    if (found != proxiesById_.end()) {
      // An expired entry counts as none: a new proxy is made and replaces it below.
      if (auto proxy = found->second.lock()) {
        proxy->IncreaseReferenceCount();
        return proxy;
      }
    }
  }
  std::shared_ptr<IProxy> proxy = factory(objectId, self);
  if (!proxy) {
    throw Error("the proxy factory made no proxy for object id " + std::to_string(objectId));
  }
  std::lock_guard lock(mutex_);
  proxiesById_[objectId] = proxy;
  return proxy;
}

void ObjectTables::RemoveProxy(int32_t objectId) {
  std::lock_guard lock(mutex_);
  auto found = proxiesById_.find(objectId);
  // A proxy being destroyed has an expired entry; a live one is a newer proxy for the same id.
  if (found != proxiesById_.end() && found->second.expired()) {
    proxiesById_.erase(found);
  }
}

void ObjectTables::DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int32_t count,
                                              const std::string& interfaceName) {
  if (!stub) {
    return;
  }
  std::shared_ptr<IStub> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stub->DecreaseReferenceCount(count) > 0) {
      return;
    }
    const int32_t objectId = stub->GetObjectId();
    auto byId = stubsById_.find(objectId);
    // TakeAllStubs may have removed the stub already; its place was given back then and must not
    // be given back twice.
    if (byId != stubsById_.end() && byId->second == stub) {
      dropped = std::move(byId->second);
      stubsById_.erase(byId);
      if (objectId != 0) {
        GiveBackStubsLocked(1);
      }
    }
    auto byObject = stubIdsByObject_.find(StubKey{stub->GetImplementationAddress(), interfaceName});
    // The object may have a newer stub by now: if the entry says 7 and this stub was 3, it stays.
    if (byObject != stubIdsByObject_.end() && byObject->second == objectId) {
      stubIdsByObject_.erase(byObject);
    }
  }
  // `dropped` goes here, outside the lock.
}

std::vector<std::shared_ptr<IStub>> ObjectTables::TakeAllStubs() {
  std::vector<std::shared_ptr<IStub>> stubs;
  std::lock_guard lock(mutex_);
  stubs.reserve(stubsById_.size());
  for (auto& entry : stubsById_) {
    if (entry.first != 0) {
      GiveBackStubsLocked(1);
    }
    stubs.push_back(std::move(entry.second));
  }
  stubsById_.clear();
  stubIdsByObject_.clear();
  return stubs;
}

size_t ObjectTables::StubCount() const {
  std::lock_guard lock(mutex_);
  // Includes the root stub, which limitedStubs_ leaves out.
  return stubsById_.size();
}

size_t ObjectTables::ProxyCount() const {
  std::lock_guard lock(mutex_);
  // Counts expired entries too, until RemoveProxy erases them.
  return proxiesById_.size();
}

}  // namespace zyk::proglibs::ipc2::detail
