// SPDX-License-Identifier: MIT
// Test doubles for the binding's unit tests: a connection handler that records what the binding asks
// of it and keeps its own small object tables, and a builder that records its calls.
//
// Two FakeConnections wired together (client.peer = server) carry requests in process: the client's
// Send copies the request as if it crossed the wire, reads the object id, hands the rest to the
// server's stub (id 0: the server's rootStub) and copies the reply back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/error.h"
#include "tracecapture.h"

namespace chconfigi_test {

namespace ipc2 = zyk::proglibs::ipc2;
namespace cc = zyk::iface::chconfigi;

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const ipc2::ByteStream& stream) { return Bytes(stream.Data(), stream.Data() + stream.Size()); }

inline std::shared_ptr<ipc2::ByteStream> StreamOf(const Bytes& bytes) {
  return std::make_shared<ipc2::ByteStream>(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Joins byte groups, so a table can write a request field by field.
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Calls, frees and allocations in the order they happened, across both ends and the builder.
using EventLog = std::vector<std::string>;

class FakeConnection : public ipc2::ConnectionHandler {
 public:
  FakeConnection(bool isServer, std::shared_ptr<EventLog> events, uint8_t moduleId = 0x2A)
      : ipc2::ConnectionHandler(isServer, {"chconfigi"}),
        isServer_(isServer),
        moduleId_(moduleId),
        events_(std::move(events)) {}

  std::shared_ptr<ipc2::ByteStream> Allocate(int32_t size) override {
    allocations.push_back(size);
    events_->push_back("allocate " + std::to_string(size));
    return std::make_shared<ipc2::ByteStream>(size);
  }

  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool waitForReply) override {
    sent.push_back(BytesOf(*request));
    sentCapacities.push_back(request->Capacity());
    sendFlags.push_back(waitForReply);
    events_->push_back("send");
    if (throwOnSend) throw ipc2::Error("fake: send failed");
    if (lost) return nullptr;
    if (!peer) {
      return std::make_shared<ipc2::ByteStream>(0);
    }
    auto delivered = StreamOf(sent.back());
    const uint8_t* id = delivered->Read(4);
    const int32_t objectId = static_cast<int32_t>(id[0] | (id[1] << 8) | (id[2] << 16) | (uint32_t{id[3]} << 24));
    auto stub = objectId == 0 ? peer->rootStub : peer->GetStub(objectId);
    if (!stub) return nullptr;
    auto reply = stub->Receive(delivered, peer);
    if (!reply) return nullptr;
    return StreamOf(BytesOf(*reply));
  }

  void Free(std::shared_ptr<ipc2::ByteStream> stream) override {
    freed.push_back(stream.get());
    events_->push_back(stream ? "free" : "free empty");
  }

  uint8_t GetModuleId(const std::string& moduleName) override {
    if (moduleName != "chconfigi") throw ipc2::Error("fake: unknown module " + moduleName);
    return moduleId_;
  }

  bool IsServer() override { return isServer_; }

  std::shared_ptr<ipc2::IStub> GetStub(int32_t objectId) override {
    auto found = stubs.find(objectId);
    return found == stubs.end() ? nullptr : found->second;
  }

  std::shared_ptr<ipc2::IStub> GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                               ipc2::StubFactory factory) override {
    stubRequests.emplace_back(objectAddress, interfaceName);
    auto key = std::make_pair(objectAddress, interfaceName);
    auto found = stubIds.find(key);
    if (found != stubIds.end()) {
      auto stub = stubs.at(found->second);
      stub->IncreaseReferenceCount();
      return stub;
    }
    const int32_t id = nextObjectId++;
    auto stub = factory(objectAddress, id, std::static_pointer_cast<ipc2::ConnectionHandler>(shared_from_this()));
    if (stub) {
      stubs[id] = stub;
      stubIds[key] = id;
    }
    return stub;
  }

  std::shared_ptr<ipc2::IProxy> GetOrCreateProxy(int32_t objectId, ipc2::ProxyFactory factory) override {
    if (auto alive = proxies[objectId].lock()) {
      alive->IncreaseReferenceCount();
      return alive;
    }
    auto proxy = factory(objectId, std::static_pointer_cast<ipc2::ConnectionHandler>(shared_from_this()));
    proxies[objectId] = proxy;
    return proxy;
  }

  void RemoveProxy(int32_t objectId) override {
    removedProxies.push_back(objectId);
    events_->push_back("remove proxy " + std::to_string(objectId));
  }

  void DecreaseStubReferenceCount(std::shared_ptr<ipc2::IStub> stub, int32_t count,
                                  const std::string& interfaceName) override {
    releases.emplace_back(interfaceName, count);
    if (stub->DecreaseReferenceCount(count) <= 0) {
      for (auto it = stubIds.begin(); it != stubIds.end(); ++it) {
        if (it->second == stub->GetObjectId()) {
          stubIds.erase(it);
          break;
        }
      }
      stubs.erase(stub->GetObjectId());
    }
  }

  std::string PeerName() const override { return "fake:peer"; }

  // Breaks the cycle between the fake and the stubs it keeps (each stub holds its connection).
  void Drop() {
    stubs.clear();
    stubIds.clear();
    rootStub.reset();
    peer.reset();
  }

  // Settings of the fake.
  std::shared_ptr<FakeConnection> peer;   // client side: where requests go
  std::shared_ptr<ipc2::IStub> rootStub;  // server side: the stub of object id 0
  bool lost = false;                      // Send yields no reply
  bool throwOnSend = false;
  int32_t nextObjectId = 1;

  // What happened.
  std::vector<Bytes> sent;
  std::vector<int32_t> sentCapacities;
  std::vector<bool> sendFlags;
  std::vector<int32_t> allocations;
  std::vector<const void*> freed;
  std::vector<int32_t> removedProxies;
  std::vector<std::pair<std::string, int32_t>> releases;
  std::vector<std::pair<void*, std::string>> stubRequests;
  std::map<int32_t, std::shared_ptr<ipc2::IStub>> stubs;
  std::map<std::pair<void*, std::string>, int32_t> stubIds;
  std::map<int32_t, std::weak_ptr<ipc2::IProxy>> proxies;

 private:
  bool isServer_;
  uint8_t moduleId_;
  std::shared_ptr<EventLog> events_;
};

// A server's builder that writes each call to the event log.
class RecordingBuilder : public cc::IBuilder {
 public:
  explicit RecordingBuilder(std::shared_ptr<EventLog> events) : events_(std::move(events)) {}
  void addNumericDomain(const std::string& name, const cc::Range& range) override {
    events_->push_back(BuilderCalls::NumericDomain(name, range));
  }
  void addSymbolicDomain(const std::string& name, const cc::SymbolList& symbols) override {
    events_->push_back(BuilderCalls::SymbolicDomain(name, symbols));
  }
  void addFlaggedSymbolicDomain(const std::string& name, const cc::SymbolList& symbols, bool flag) override {
    events_->push_back(BuilderCalls::FlaggedSymbolicDomain(name, symbols, flag));
  }
  void addContradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType type,
                        const std::string& firstText, const std::string& secondText) override {
    events_->push_back(BuilderCalls::Contradiction(predicates, type, firstText, secondText));
  }
  void close() override { events_->push_back(BuilderCalls::Close()); }

 private:
  std::shared_ptr<EventLog> events_;
};

// The server's root object: every openBuilder returns `builder` (which may be empty).
class FixedService : public cc::IContradictionConfiguration {
 public:
  explicit FixedService(std::shared_ptr<cc::IBuilder> builder) : builder(std::move(builder)) {}
  std::shared_ptr<cc::IBuilder> openBuilder() override {
    ++opened;
    return builder;
  }
  std::shared_ptr<cc::IBuilder> builder;
  int opened = 0;
};

}  // namespace chconfigi_test
