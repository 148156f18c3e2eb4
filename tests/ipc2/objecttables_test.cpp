// SPDX-License-Identifier: MIT
#include "ipc2/connectionhandler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "echostub.h"
#include "ipc2/error.h"

namespace ipc2 = zyk::proglibs::ipc2;
using echo::EchoStub;
using echo::ServedObject;

namespace {

// Counts the references the proxy table hands out. A proxy starts at 1 for the call that made it,
// and the table adds one each time it finds the proxy again, so the count equals the number of
// GetOrCreateProxy calls that returned it. The tests read it next to the number of factory runs to
// tell reuse from making anew.
class CountingProxy final : public ipc2::IProxy {
 public:
  explicit CountingProxy(int32_t objectId) : objectId_(objectId) {}
  int32_t GetObjectId() override { return objectId_; }
  void IncreaseReferenceCount() override { ++count; }
  // Atomic because several threads may be given the same proxy at once.
  std::atomic<int> count{1};

 private:
  int32_t objectId_;
};

// The factory keeps only the pointer, so the counter must outlive each use of the factory. It
// counts proxies made, not references to them.
ipc2::ProxyFactory MakeProxies(std::atomic<int>* made) {
  return [made](int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler>) {
    ++*made;
    return std::make_shared<CountingProxy>(objectId);
  };
}

// The handler is on the server side and never gets a connection, so the tables are tested without
// a peer. Each test has a new fixture, and so tables that start empty.
struct Tables : ::testing::Test {
  std::shared_ptr<ipc2::ConnectionHandler> handler =
      std::make_shared<ipc2::ConnectionHandler>(true, std::vector<std::string>{"first", "second"});
};

}  // namespace

TEST_F(Tables, UnconnectedHandlerNumbersModulesInListOrderAndSendsNothing) {
  // Numbers start at 1, in the order of the list given to the constructor; an unlisted name
  // throws.
  EXPECT_EQ(handler->GetModuleId("first"), 1);
  EXPECT_EQ(handler->GetModuleId("second"), 2);
  EXPECT_THROW(handler->GetModuleId("third"), ipc2::Error);
  EXPECT_TRUE(handler->IsServer());
  EXPECT_FALSE(handler->IsConnected());
  EXPECT_EQ(handler->PeerName(), "unconnected");
  // A caller that asks to wait for a reply gets null here and neither blocks nor sees an
  // exception.
  EXPECT_EQ(handler->Send(handler->Allocate(9), true), nullptr);
}

TEST_F(Tables, AllocateGivesAnEmptyStreamOfExactSizeAndReusesFreedOnes) {
  EXPECT_THROW(handler->Allocate(-1), ipc2::StreamError);
  auto stream = handler->Allocate(13);
  EXPECT_EQ(stream->Capacity(), 13);
  EXPECT_EQ(stream->Size(), 0);
  stream->Write("0123456789abc", 13);
  handler->Free(std::move(stream));
  handler->Free(nullptr);
  // Smaller than the stream just freed: if its memory is used again, the new stream must still
  // report 9 and not 13, and show nothing of the old contents.
  auto again = handler->Allocate(9);
  EXPECT_EQ(again->Capacity(), 9);
  EXPECT_EQ(again->Size(), 0);
  EXPECT_EQ(again->Remaining(), 0);
}

TEST_F(Tables, StubOfAnObjectIsFoundAgainAndCountedUp) {
  auto object = std::make_shared<ServedObject>();
  auto first = handler->GetOrCreateStub(object.get(), "Echo", EchoStub::Factory(object));
  auto second = handler->GetOrCreateStub(object.get(), "Echo", EchoStub::Factory(object));
  EXPECT_EQ(first, second);
  // One count for each request; the second one made no stub.
  EXPECT_EQ(static_cast<EchoStub&>(*first).Count(), 2);
  EXPECT_EQ(handler->GetStub(first->GetObjectId()), first);
  // Another interface of the same object is another stub with a new id.
  auto other = handler->GetOrCreateStub(object.get(), "Other", EchoStub::Factory(object));
  EXPECT_NE(other->GetObjectId(), first->GetObjectId());
}

TEST_F(Tables, StubIsDroppedWhenItsCountReachesZeroAndIdsAreNotReused) {
  int32_t firstId = 0;
  {
    auto object = std::make_shared<ServedObject>();
    // The object just made is already in Alive(), so one is taken off to get the number without
    // it.
    const int aliveBefore = ServedObject::Alive() - 1;
    auto stub = handler->GetOrCreateStub(object.get(), "Echo", EchoStub::Factory(object));
    // The result is dropped, but the call still raises the count to 2. That is why the first
    // decrease below keeps the stub and the second removes it.
    handler->GetOrCreateStub(object.get(), "Echo", EchoStub::Factory(object));
    firstId = stub->GetObjectId();
    handler->DecreaseStubReferenceCount(stub, 1, "Echo");
    EXPECT_EQ(handler->GetStub(firstId), stub);
    handler->DecreaseStubReferenceCount(stub, 1, "Echo");
    EXPECT_EQ(handler->GetStub(firstId), nullptr);
    // The test's own references go last; a stub still held by the table would keep the object
    // alive and the number one too high.
    stub.reset();
    object.reset();
    EXPECT_EQ(ServedObject::Alive(), aliveBefore);
  }
  auto object = std::make_shared<ServedObject>();
  auto next = handler->GetOrCreateStub(object.get(), "Echo", EchoStub::Factory(object));
  // Even if the new object gets the old one's address, its id is new, so an id from before cannot
  // reach it.
  EXPECT_GT(next->GetObjectId(), firstId);
}

TEST_F(Tables, CountBelowZeroAlsoDropsTheStub) {
  auto object = std::make_shared<ServedObject>();
  auto stub = handler->GetOrCreateStub(object.get(), "Echo", EchoStub::Factory(object));
  // 1 - 5 = -4: the stub goes at zero or below, not just at exactly zero. The local pointer keeps
  // it alive for the count to be read.
  handler->DecreaseStubReferenceCount(stub, 5, "Echo");
  EXPECT_EQ(handler->GetStub(stub->GetObjectId()), nullptr);
  EXPECT_EQ(static_cast<EchoStub&>(*stub).Count(), -4);
}

TEST_F(Tables, LiveProxyIsReusedAndCountedUp) {
  std::atomic<int> made{0};
  auto proxy = handler->GetOrCreateProxy(7, MakeProxies(&made));
  auto again = handler->GetOrCreateProxy(7, MakeProxies(&made));
  EXPECT_EQ(proxy, again);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(static_cast<CountingProxy&>(*proxy).count, 2);
}

TEST_F(Tables, ProxyTableHoldsProxiesWeakly) {
  std::atomic<int> made{0};
  // The returned shared_ptr is a temporary that ends with this statement. Only the table's entry
  // is left, and it must not keep the proxy alive.
  std::weak_ptr<ipc2::IProxy> weak = handler->GetOrCreateProxy(7, MakeProxies(&made));
  EXPECT_TRUE(weak.expired());
  auto fresh = handler->GetOrCreateProxy(7, MakeProxies(&made));
  EXPECT_EQ(made, 2);
  // An expired entry is replaced, not counted up, so the count starts again at 1.
  EXPECT_EQ(static_cast<CountingProxy&>(*fresh).count, 1);
}

// A proxy being destroyed removes its entry late; a newer proxy made meanwhile must survive that.
TEST_F(Tables, RemoveProxyKeepsANewerLiveProxy) {
  std::atomic<int> made{0};
  handler->GetOrCreateProxy(7, MakeProxies(&made)).reset();  // old proxy gone, entry expired
  auto newer = handler->GetOrCreateProxy(7, MakeProxies(&made));
  handler->RemoveProxy(7);  // the old proxy's late removal
  // Had the late removal erased the live entry, this call would make a third proxy.
  EXPECT_EQ(handler->GetOrCreateProxy(7, MakeProxies(&made)), newer);
  EXPECT_EQ(made, 2);
}

TEST_F(Tables, ConcurrentDecodesOfOneIdMakeOneProxyWithAllCounts) {
  std::atomic<int> made{0};
  // Sized in advance, so each thread writes its own element without a lock. Holding the results
  // also keeps the proxy alive until all threads are done; otherwise it could expire between two
  // calls and be made again.
  std::vector<std::shared_ptr<ipc2::IProxy>> held(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < held.size(); ++i) {
    threads.emplace_back([&, i] { held[i] = handler->GetOrCreateProxy(3, MakeProxies(&made)); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(made, 1);
  // 1 from the thread that made the proxy and 7 from those that found it.
  EXPECT_EQ(static_cast<CountingProxy&>(*held[0]).count, 8);
}

// Factories may call back into the tables of their connection without deadlock.
TEST_F(Tables, FactoryMayUseTheTablesItIsCalledFrom) {
  auto object = std::make_shared<ServedObject>();
  auto inner = std::make_shared<ServedObject>();
  auto stub = handler->GetOrCreateStub(
      object.get(), "Outer",
      [this, inner](void* address, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) {
        EXPECT_EQ(connection, handler);
        // Runs while the outer stub is still being made. Its object and name are different, so it
        // needs an entry of its own.
        handler->GetOrCreateStub(inner.get(), "Inner", EchoStub::Factory(inner));
        return std::make_shared<EchoStub>(address, objectId, inner);
      });
  EXPECT_NE(stub, nullptr);
}
