// SPDX-License-Identifier: MIT
// A stub for runtime tests. After the object id a request holds one operation byte:
//   'E' echo the rest   'N' no reply   'T' throw   'Z' a reply of 0 bytes
//   'S' sleep for the 4-byte milliseconds that follow, then echo the rest (a slow implementation)
//   'G' wait at the Gate until the test opens it, then echo the rest (a call held as long as a test needs)
//   'O' make a new served object and reply with its 4-byte object id
// Served objects are counted, so a test sees when the runtime releases them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ipc2/ipc2.h"

namespace echo {

namespace ipc2 = zyk::proglibs::ipc2;

struct ServedObject {
  static std::atomic<int>& Alive() {
    static std::atomic<int> alive{0};
    return alive;
  }
  ServedObject() { ++Alive(); }
  ~ServedObject() { --Alive(); }
};

// Where 'G' calls wait: a test sees them arrive and lets them go. Bounded, so that a test whose
// other call is stuck behind a held one fails instead of hanging.
class Gate {
 public:
  static Gate& Instance() {
    static Gate gate;
    return gate;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    waiting_ = 0;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  int Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    --waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

class EchoStub final : public ipc2::IStub {
 public:
  EchoStub(void* address, int32_t objectId, std::shared_ptr<ServedObject> object)
      : address_(address), objectId_(objectId), object_(std::move(object)) {}

  int32_t GetObjectId() override { return objectId_; }
  void* GetImplementationAddress() override { return address_; }
  void IncreaseReferenceCount() override { ++count_; }
  int32_t DecreaseReferenceCount(int32_t n) override { return count_ -= n; }
  bool IsValid() override { return true; }
  int32_t Count() const { return count_; }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    const uint8_t op = *request->Read(1);
    switch (op) {
      case 'S': {
        const int32_t ms = ipc2::IntMarshaller::Decode(request, connection);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return Echo(*request, *connection);
      }
      case 'G':
        Gate::Instance().Pass();
        return Echo(*request, *connection);
      case 'E':
        return Echo(*request, *connection);
      case 'N':
        return nullptr;
      case 'T':
        throw std::runtime_error("the echo stub was asked to fail");
      case 'Z':
        return connection->Allocate(0);
      case 'O': {
        auto object = std::make_shared<ServedObject>();
        auto stub = connection->GetOrCreateStub(object.get(), "Echo", Factory(object));
        auto reply = connection->Allocate(4);
        ipc2::IntMarshaller::Encode(reply, stub->GetObjectId(), connection);
        return reply;
      }
      default:
        throw std::runtime_error("unknown echo operation");
    }
  }

  static ipc2::StubFactory Factory(std::shared_ptr<ServedObject> object) {
    return [object](void* address, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler>) {
      return std::make_shared<EchoStub>(address, objectId, object);
    };
  }

 private:
  static std::shared_ptr<ipc2::ByteStream> Echo(ipc2::ByteStream& request, ipc2::ConnectionHandler& connection) {
    const int32_t n = request.Remaining();
    auto reply = connection.Allocate(n);
    reply->Write(request.Read(n), n);
    return reply;
  }

  void* address_;
  int32_t objectId_;
  std::shared_ptr<ServedObject> object_;
  int32_t count_ = 1;
};

// Request for object `objectId`: operation byte, then `body`.
inline std::shared_ptr<ipc2::ByteStream> MakeRequest(ipc2::ConnectionHandler& connection, int32_t objectId, uint8_t op,
                                                     const std::string& body = "") {
  auto request = connection.Allocate(5 + static_cast<int32_t>(body.size()));
  ipc2::IntMarshaller::Encode(request, objectId, nullptr);
  ipc2::ByteMarshaller::Encode(request, op, nullptr);
  request->Write(body.data(), static_cast<int32_t>(body.size()));
  return request;
}

inline std::string Text(const std::shared_ptr<ipc2::ByteStream>& stream) {
  return std::string(reinterpret_cast<const char*>(stream->Data()), static_cast<size_t>(stream->Size()));
}

// Serves the echo root object for `component` with a connector of its own.
struct EchoServer {
  std::shared_ptr<ServedObject> root = std::make_shared<ServedObject>();
  std::shared_ptr<ipc2::Connector> connector = std::make_shared<ipc2::Connector>();

  void Register(const std::string& component) {
    connector->SetProtocolChecksum("0123456789ABCDEF0123456789ABCDEF");
    connector->RegisterServerImpl(component, false, "Echo", root.get(), EchoStub::Factory(root), {"echo"});
  }
};

}  // namespace echo
