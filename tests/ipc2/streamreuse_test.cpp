// SPDX-License-Identifier: MIT
// Streams are reused by the runtime (payloads are read into freed streams, frame headers are put in
// front of a stream's bytes). These cases hold it to never touching a stream someone else still
// holds: replies kept by a caller, requests a caller keeps and sends again, and one reply stream a
// stub returns to many connections at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "echostub.h"
#include "ipc2/ipc2.h"

namespace ipc2 = zyk::proglibs::ipc2;
using echo::MakeRequest;
using echo::Text;

namespace {

std::string UniqueComponent(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(++counter) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

// Answers every request with the same stream, which it keeps: 'C' gets the constant reply; any
// other operation is an echo of the rest of the request.
class CachedReplyStub final : public ipc2::IStub {
 public:
  explicit CachedReplyStub(std::shared_ptr<ipc2::ByteStream> reply) : reply_(std::move(reply)) {}
  int32_t GetObjectId() override { return 0; }
  void* GetImplementationAddress() override { return this; }
  void IncreaseReferenceCount() override {}
  int32_t DecreaseReferenceCount(int32_t) override { return 1; }
  bool IsValid() override { return true; }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    if (*request->Read(1) == 'C') {
      return reply_;
    }
    const int32_t n = request->Remaining();
    auto echoed = connection->Allocate(n);
    echoed->Write(request->Read(n), n);
    return echoed;
  }

 private:
  std::shared_ptr<ipc2::ByteStream> reply_;
};

class StreamReuse : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc2::Settings settings;
    // A mixed-up call id would leave a caller waiting: it fails the case instead of hanging it.
    settings.callTimeoutMs = 10000;
    ipc2::SetSettings(settings);
    component = UniqueComponent("REUSE");
    ipc2::SetEndpoint(component, "tcp:127.0.0.1:0");
    auto reply = std::make_shared<ipc2::ByteStream>(kConstant.data(), static_cast<int32_t>(kConstant.size()));
    server->RegisterServerImpl(component, false, "Reuse", this,
                               [reply](void*, int32_t, std::shared_ptr<ipc2::ConnectionHandler>) {
                                 return std::make_shared<CachedReplyStub>(reply);
                               },
                               {"reuse"});
    endpoint = server->ListeningEndpoint();
  }

  void TearDown() override {
    server->UnregisterServerImpl();
    ipc2::SetEndpoint(component, "");
    ipc2::SetSettings(ipc2::Settings{});
  }

  std::shared_ptr<ipc2::ConnectionHandler> Connect() { return client->ConnectImpl(component, endpoint, {"reuse"}); }

  static std::string Call(ipc2::ConnectionHandler& connection, uint8_t op, const std::string& body = "") {
    auto reply = connection.Send(MakeRequest(connection, 0, op, body), true);
    return reply ? Text(reply) : "<no reply>";
  }

  const std::string kConstant = "the same reply for everyone";
  std::string component;
  std::string endpoint;
  std::shared_ptr<ipc2::Connector> server = std::make_shared<ipc2::Connector>();
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
};

TEST_F(StreamReuse, KeptRepliesStayIntactWhileLaterCallsReuseFreedStreams) {
  auto connection = Connect();
  std::vector<std::shared_ptr<ipc2::ByteStream>> kept;
  for (int i = 0; i < 40; ++i) {
    auto reply = connection->Send(MakeRequest(*connection, 0, 'E', "kept " + std::to_string(i)), true);
    ASSERT_NE(reply, nullptr);
    // Every other reply is given back, so that later payloads are read into reused streams.
    if (i % 2 == 0) {
      kept.push_back(std::move(reply));
    } else {
      connection->Free(std::move(reply));
    }
  }
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(Text(kept[i]), "kept " + std::to_string(2 * i));
  }
}

TEST_F(StreamReuse, RequestKeptByTheCallerCanBeSentAgainFromSeveralThreads) {
  auto connection = Connect();
  const std::string body = "sent again and again";
  auto request = MakeRequest(*connection, 0, 'E', body);
  const std::vector<uint8_t> original(request->Data(), request->Data() + request->Size());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The caller keeps its reference, so the runtime must neither recycle nor write into it.
        auto reply = connection->Send(request, true);
        if (!reply || Text(reply) != body) {
          ++wrong;
        }
        connection->Free(std::move(reply));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(std::vector<uint8_t>(request->Data(), request->Data() + request->Size()), original);
}

TEST_F(StreamReuse, OneReplyStreamReturnedToManyConnectionsAtOnceReachesEveryCaller) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    auto connection = Connect();
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, connection] {
        for (int i = 0; i < 200; ++i) {
          if (Call(*connection, 'C') != kConstant) {
            ++wrong;
          }
        }
      });
    }
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
