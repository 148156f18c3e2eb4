// SPDX-License-Identifier: MIT
// Entry points that need no server: their entry traces come first, and incomplete brokers from a
// caller are refused with a clear error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "chconfigi/chconfigi.h"
#include "chconfigiconnector.h"
#include "tracecapture.h"

namespace chconfigi_test {
namespace {

namespace cc = zyk::iface::chconfigi;
using testsupport::TraceCapture;

// Reaches the protected entry points, as a server implementation would.
class Server : public cc::IContradictionConfiguration {
 public:
  // No test here opens a builder, so an empty pointer is enough to make the class instantiable.
  std::shared_ptr<cc::IBuilder> openBuilder() override { return nullptr; }
  static void Unregister() { UnregisterServer(); }
  static void RegisterWith(std::shared_ptr<cc::IContradictionConfiguration> self,
                           std::shared_ptr<cc::InterfaceBrokers> brokers) {
    RegisterServerUsingBrokers(std::move(self), std::move(brokers));
  }
};

class EntryPoints : public ::testing::Test {
 protected:
  // The traces member is built before this body runs, so capturing has begun by the time level 2
  // turns entry traces on.
  EntryPoints() { trace_set_level(2); }
  ~EntryPoints() override { trace_set_level(0); }

  // Demands exactly one record, so call it before a second entry point can add another. A failed
  // ASSERT leaves only this helper, before records[0] is read; the calling test goes on.
  void ExpectOnlyEntryTrace(const std::string& function) {
    auto records = traces.All();
    ASSERT_EQ(records.size(), 1u) << function;
    EXPECT_FALSE(records[0].fatal);
    EXPECT_EQ(records[0].function, function);
    EXPECT_EQ(records[0].file, "chconfigiconnector");
    EXPECT_EQ(records[0].component, "CHCONFIGI");
    EXPECT_EQ(records[0].message, "");
    // Only positive, not an exact number, so that edits to the traced source don't break the test.
    EXPECT_GT(records[0].line, 0);
  }

  TraceCapture traces;
};

TEST_F(EntryPoints, UnregisterWithoutRegistrationTracesAndLeavesNoInstance) {
  Server::Unregister();
  ExpectOnlyEntryTrace("zyk::iface::chconfigi::IContradictionConfiguration::UnregisterServer");
  EXPECT_EQ(cc::TheConnector()->ServerInstance(), nullptr);
}

// Covers both a null pointer and an empty InterfaceBrokers. The trace is checked between the two
// calls; its presence after a throw shows it was written before the refusal.
TEST_F(EntryPoints, ConnectUsingBrokersTracesFirstThenRefusesMissingBrokers) {
  EXPECT_THROW(cc::IContradictionConfiguration::ConnectUsingBrokers(nullptr), std::invalid_argument);
  ExpectOnlyEntryTrace("zyk::iface::chconfigi::IContradictionConfiguration::ConnectUsingBrokers");
  auto empty = std::make_shared<cc::InterfaceBrokers>();
  EXPECT_THROW(cc::IContradictionConfiguration::ConnectUsingBrokers(empty), std::invalid_argument);
}

TEST_F(EntryPoints, RegisterUsingBrokersRefusesMissingBrokersWithoutTraceOrRegistration) {
  auto server = std::make_shared<Server>();
  EXPECT_THROW(Server::RegisterWith(server, std::make_shared<cc::InterfaceBrokers>()), std::invalid_argument);
  // The fixture has level 2 on, so the silence here is not due to the trace level.
  EXPECT_TRUE(traces.All().empty());
  EXPECT_EQ(cc::TheConnector()->ServerInstance(), nullptr);
}

// A plain TEST, because the fixture would raise the level to 2. The same call leaves one record at
// level 2.
TEST(EntryTrace, IsNotWrittenBelowLevelTwo) {
  trace_set_level(1);
  TraceCapture traces;
  EXPECT_THROW(cc::IContradictionConfiguration::ConnectUsingBrokers(nullptr), std::invalid_argument);
  EXPECT_TRUE(traces.All().empty());
  // No fixture destructor resets the level here; the EXPECT checks above let a failing test still
  // reach this line.
  trace_set_level(0);
}

}  // namespace
}  // namespace chconfigi_test
