// SPDX-License-Identifier: MIT
// The bounds on the stubs a serving connection holds: per connection and across a server's
// connections, every way a stub goes giving its place back.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "connection/objecttables.h"
#include "echostub.h"

namespace ipc2 = zyk::proglibs::ipc2;
using echo::EchoStub;
using echo::ServedObject;
using ipc2::detail::ObjectLimitReached;
using ipc2::detail::ObjectTables;
using ipc2::detail::ServerStubCount;

namespace {

struct Limits : ::testing::Test {
  // A new stub of a new object on `tables`; empty when a limit refused it.
  std::shared_ptr<ipc2::IStub> Make(ObjectTables& on, bool* serverWide = nullptr) {
    objects.push_back(std::make_shared<ServedObject>());
    try {
      return on.GetOrCreateStub(objects.back().get(), "Echo", EchoStub::Factory(objects.back()), nullptr);
    } catch (const ObjectLimitReached& e) {
      if (serverWide) *serverWide = e.ServerWide();
      return nullptr;
    }
  }

  std::shared_ptr<ServerStubCount> server = std::make_shared<ServerStubCount>(5);
  std::vector<std::shared_ptr<ServedObject>> objects;
};

}  // namespace

TEST_F(Limits, EachConnectionAndTheServerHoldAtMostTheirLimit) {
  ObjectTables first, second;
  first.LimitStubs(3, server);
  second.LimitStubs(3, server);
  std::vector<std::shared_ptr<ipc2::IStub>> held;
  for (int i = 0; i < 3; ++i) held.push_back(Make(first));
  bool serverWide = true;
  EXPECT_EQ(Make(first, &serverWide), nullptr);
  EXPECT_FALSE(serverWide);
  // The same object again is the stub already held, counted up: no new place.
  EXPECT_EQ(first.GetOrCreateStub(objects.front().get(), "Echo", EchoStub::Factory(objects.front()), nullptr),
            held.front());
  held.push_back(Make(second));
  held.push_back(Make(second));
  EXPECT_EQ(Make(second, &serverWide), nullptr);
  EXPECT_TRUE(serverWide);
  for (const auto& stub : held) EXPECT_NE(stub, nullptr);
  // The root stub is one per connection and not counted.
  auto root = std::make_shared<ServedObject>();
  EXPECT_NE(second.GetOrCreateRootStub(root.get(), "Root", EchoStub::Factory(root), nullptr), nullptr);
}

TEST_F(Limits, EveryWayAStubGoesGivesItsPlaceBack) {
  auto tables = std::make_unique<ObjectTables>();
  tables->LimitStubs(5, server);
  // Released by the peer.
  auto released = Make(*tables);
  tables->DecreaseStubReferenceCount(released, 1, "Echo");
  // A factory that throws or makes nothing.
  auto object = std::make_shared<ServedObject>();
  for (int i = 0; i < 6; ++i) {
    EXPECT_THROW(tables->GetOrCreateStub(
                     object.get(), "Throws",
                     [](void*, int32_t, std::shared_ptr<ipc2::ConnectionHandler>) -> std::shared_ptr<ipc2::IStub> {
                       throw std::runtime_error("no stub");
                     },
                     nullptr),
                 std::runtime_error);
    EXPECT_THROW(tables->GetOrCreateStub(
                     object.get(), "Empty",
                     [](void*, int32_t, std::shared_ptr<ipc2::ConnectionHandler>) { return nullptr; }, nullptr),
                 ipc2::Error);
  }
  for (int i = 0; i < 5; ++i) EXPECT_NE(Make(*tables), nullptr) << i;
  EXPECT_EQ(Make(*tables), nullptr);
  // The connection ends: its stubs are taken, and the server has room for another connection.
  tables->TakeAllStubs().clear();
  ObjectTables next;
  next.LimitStubs(5, server);
  EXPECT_NE(Make(next), nullptr);
  // Tables dropped with stubs in them give their places back too.
  for (int i = 0; i < 4; ++i) EXPECT_NE(Make(*tables), nullptr);
  EXPECT_EQ(Make(next), nullptr);
  tables.reset();
  for (int i = 0; i < 4; ++i) EXPECT_NE(Make(next), nullptr);
}
