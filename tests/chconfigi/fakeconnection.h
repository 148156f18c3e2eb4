// SPDX-License-Identifier: MIT
// Test doubles for the binding's unit tests: a connection handler that records what the binding asks
// of it on top of the runtime's own object tables, and a builder that records its calls.
//
// Two FakeConnections wired together (client.peer = server) carry requests in process: the client's
// Send copies the request as if it crossed the wire, reads the object id, hands the rest to the
// server's stub (id 0: the server's rootStub) and copies the reply back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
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
using testsupport::Describe;
using testsupport::Line;
using testsupport::TraceCapture;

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

// A stub that serves nothing, for using up object ids.
class PlaceholderStub final : public ipc2::IStub {
 public:
  PlaceholderStub(void* address, int32_t id) : address_(address), id_(id) {}
  int32_t GetObjectId() override { return id_; }
  void* GetImplementationAddress() override { return address_; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream>,
                                            std::shared_ptr<ipc2::ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override { ++count_; }
  int32_t DecreaseReferenceCount(int32_t n) override { return count_ -= n; }
  bool IsValid() override { return true; }

 private:
  void* address_;
  int32_t id_;
  int32_t count_ = 1;
};

// An unconnected runtime handler (its object tables are the runtime's) that records what the binding
// asks of it and carries requests to a peer in process.
class FakeConnection : public ipc2::ConnectionHandler {
 public:
  FakeConnection(bool isServer, std::shared_ptr<EventLog> events, uint8_t moduleId = 0x2A)
      : ipc2::ConnectionHandler(isServer, {"chconfigi"}), moduleId_(moduleId), events_(std::move(events)) {}

  // A fresh stream each time (no reuse), so that what was freed stays tellable apart.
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

  // Kept as a serving connection would keep them until its reply is written; not an event, since
  // when they go is the runtime's business.
  void DropAfterReply(std::shared_ptr<void> values) override { keptForAfterReply.push_back(std::move(values)); }

  uint8_t GetModuleId(const std::string& moduleName) override {
    if (moduleName != "chconfigi") throw ipc2::Error("fake: unknown module " + moduleName);
    return moduleId_;
  }

  std::shared_ptr<ipc2::IStub> GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                               ipc2::StubFactory factory) override {
    stubRequests.emplace_back(objectAddress, interfaceName);
    auto stub = ConnectionHandler::GetOrCreateStub(objectAddress, interfaceName, std::move(factory));
    if (stub && (stubIds_.empty() || stubIds_.back() < stub->GetObjectId())) stubIds_.push_back(stub->GetObjectId());
    return stub;
  }

  void RemoveProxy(int32_t objectId) override {
    removedProxies.push_back(objectId);
    events_->push_back("remove proxy " + std::to_string(objectId));
    ConnectionHandler::RemoveProxy(objectId);
  }

  void DecreaseStubReferenceCount(std::shared_ptr<ipc2::IStub> stub, int32_t count,
                                  const std::string& interfaceName) override {
    releases.emplace_back(interfaceName, count);
    ConnectionHandler::DecreaseStubReferenceCount(std::move(stub), count, interfaceName);
  }

  std::string PeerName() const override { return "fake:peer"; }

  // What a stub said about a request it answered with nothing; not an event either.
  void SetNoReplyReason(const std::string& reason) override { noReplyReasons.push_back(reason); }

  // The stubs in the tables now, by id.
  std::map<int32_t, std::shared_ptr<ipc2::IStub>> Stubs() {
    std::map<int32_t, std::shared_ptr<ipc2::IStub>> live;
    for (int32_t id : stubIds_)
      if (auto stub = GetStub(id)) live[id] = stub;
    return live;
  }
  // The id of the newest stub, 0 before the first.
  int32_t LastStubId() const { return stubIds_.empty() ? 0 : stubIds_.back(); }

  // Uses up ids until the tables give `next` to the next new stub (ids are never reused).
  void SkipIdsTo(int32_t next) {
    static char addresses[1];
    while (LastStubId() < next - 1) {
      auto stub = GetOrCreateStub(addresses, "placeholder " + std::to_string(LastStubId()),
                                  [](void* address, int32_t id, std::shared_ptr<ipc2::ConnectionHandler>) {
                                    return std::make_shared<PlaceholderStub>(address, id);
                                  });
      ConnectionHandler::DecreaseStubReferenceCount(stub, 1, "placeholder");
    }
    stubRequests.clear();
  }

  // Breaks the cycle between the tables and the stubs they keep (each stub holds its connection).
  void Drop() {
    for (auto& [id, stub] : Stubs()) {
      const int32_t count = stub->DecreaseReferenceCount(0);
      ConnectionHandler::DecreaseStubReferenceCount(stub, count > 0 ? count : 1, "drop");
    }
    rootStub.reset();
    peer.reset();
  }

  // Settings of the fake.
  std::shared_ptr<FakeConnection> peer;   // client side: where requests go
  std::shared_ptr<ipc2::IStub> rootStub;  // server side: the stub of object id 0
  bool lost = false;                      // Send yields no reply
  bool throwOnSend = false;

  // What happened.
  std::vector<Bytes> sent;
  std::vector<int32_t> sentCapacities;
  std::vector<bool> sendFlags;
  std::vector<int32_t> allocations;
  std::vector<const void*> freed;
  std::vector<std::shared_ptr<void>> keptForAfterReply;
  std::vector<int32_t> removedProxies;
  std::vector<std::string> noReplyReasons;
  std::vector<std::pair<std::string, int32_t>> releases;
  std::vector<std::pair<void*, std::string>> stubRequests;

 private:
  uint8_t moduleId_;
  std::shared_ptr<EventLog> events_;
  std::vector<int32_t> stubIds_;  // every id the tables gave out, in order
};

// A server's builder that writes each call to the event log.
class RecordingBuilder : public testsupport::RecordingBuilder {
 public:
  explicit RecordingBuilder(std::shared_ptr<EventLog> events)
      : testsupport::RecordingBuilder([events](testsupport::Call call) { events->push_back(Line(call)); }) {}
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
