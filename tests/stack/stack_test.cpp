// SPDX-License-Identifier: MIT
// The whole stack in one process, through the public headers and the shared libraries only, as a
// user's program meets them: a registered server and its clients over TCP loopback, and over a Unix
// socket where the system has them. Builds and runs on Linux and on Windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "recordingservice.h"
#include "testsupport.h"
#include "trace/trace.h"
#include "tracecapture.h"

namespace stack_test {
namespace {

namespace ipc2 = zyk::proglibs::ipc2;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kComponent = "CHCONFIGI";

using testsupport::FullScript;
using testsupport::Play;
using testsupport::TraceCapture;

void ExpectSameCalls(const std::vector<Call>& received, const std::vector<Call>& sent) {
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    // The first difference is enough; the rest usually follows from it.
    ASSERT_EQ(received[i], sent[i]) << "call " << i;
  }
}

class Stack : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { StartServer(); }

  void TearDown() override {
    RecordingService::Withdraw();
    ipc2::SetEndpoint(kComponent, "");
    // No good path makes a fatal report.
    EXPECT_THAT(fatals_.FatalLines(), IsEmpty());
  }

  // Registers the service on a fresh endpoint: a private socket file or pipe, or any free TCP port,
  // which the clients of this process then connect to.
  void StartServer() {
    std::mt19937 random(std::random_device{}());
    if (GetParam() == "unix") {
      const auto path =
          std::filesystem::temp_directory_path() / ("chconfigi-stack-" + std::to_string(random() % 1000000) + ".sock");
      ipc2::SetEndpoint(kComponent, "unix:" + path.string());
    } else if (GetParam() == "pipe") {
      ipc2::SetEndpoint(kComponent, "pipe:chconfigi-stack-" + std::to_string(random()));
    } else {
      ipc2::SetEndpoint(kComponent, "tcp:127.0.0.1:0");
    }
    service_->Serve();
    endpoint_ = ipc2::ServedEndpoint(kComponent);
    ASSERT_NE(endpoint_, "");
    ASSERT_THAT(endpoint_, ::testing::Not(::testing::EndsWith(":0")));
    ipc2::SetEndpoint(kComponent, endpoint_);
  }

  TraceCapture fatals_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>(journal_);
  std::string endpoint_;
};

TEST_P(Stack, EveryBuilderOperationArrivesEqualAndInOrder) {
  auto service = cc::IContradictionConfiguration::Connect();
  ASSERT_TRUE(service);
  auto builder = service->openBuilder();
  ASSERT_TRUE(builder);
  ASSERT_EQ(journal_->Opened(), 1u);

  const auto script = FullScript("one");
  Play(*builder, script);
  // Every call waits for its reply, so the server has them all once close returns.
  ExpectSameCalls(journal_->CallsOf(0), script);
}

// Threads on one shared connection, and threads each on a connection of their own.
TEST_P(Stack, ClientThreadsEachDriveTheirOwnBuilder) {
  constexpr int kThreads = 6;
  for (const bool ownConnection : {false, true}) {
    SCOPED_TRACE(ownConnection ? "a connection per thread" : "one shared connection");
    const size_t firstBuilder = journal_->Opened();
    auto shared = cc::IContradictionConfiguration::Connect();
    ASSERT_TRUE(shared);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          auto service = ownConnection ? cc::IContradictionConfiguration::Connect() : shared;
          auto builder = service->openBuilder();
          if (!builder) throw std::runtime_error("openBuilder gave nothing");
          Play(*builder, FullScript("thread" + std::to_string(t)));
        } catch (const std::exception& error) {
          std::printf("thread %d: %s\n", t, error.what());
          ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(journal_->Opened(), firstBuilder + kThreads);

    // Which server builder served which thread shows in the tag of its first call.
    for (int t = 0; t < kThreads; ++t) {
      const std::string tag = "thread" + std::to_string(t);
      SCOPED_TRACE(tag);
      int found = 0;
      for (size_t b = firstBuilder; b < journal_->Opened(); ++b) {
        const auto calls = journal_->CallsOf(b);
        if (calls.empty() || calls.front().name != tag + "-limits") continue;
        ++found;
        ExpectSameCalls(calls, FullScript(tag));
      }
      EXPECT_EQ(found, 1);
    }
  }
}

TEST_P(Stack, ABuilderIsReleasedWhenItsClientDropsTheProxy) {
  auto service = cc::IContradictionConfiguration::Connect();
  auto dropped = service->openBuilder();
  auto kept = service->openBuilder();
  ASSERT_TRUE(dropped && kept);
  dropped->addNumericDomain("before release", cc::Range(1, 2));

  dropped.reset();
  ASSERT_TRUE(journal_->WaitReleased(0)) << "the server still holds the builder the client dropped";
  EXPECT_EQ(journal_->CallsOf(0).size(), 1u);

  // The other builder of the same connection is untouched and still served.
  EXPECT_FALSE(journal_->IsReleased(1));
  kept->addNumericDomain("still served", cc::Range(3, 4));
  EXPECT_EQ(journal_->CallsOf(1).size(), 1u);

  // Dropping the root object while a builder is held keeps the connection and the builder.
  service.reset();
  kept->close();
  EXPECT_EQ(journal_->CallsOf(1).size(), 2u);
  EXPECT_FALSE(journal_->IsReleased(1));
  kept.reset();
  EXPECT_TRUE(journal_->WaitReleased(1)) << "the server still holds the last builder after its client left";
}

TEST_P(Stack, AfterUnregisterConnectThrowsConnectErrorNamingTheEndpoint) {
  cc::IContradictionConfiguration::Connect()->openBuilder()->close();
  RecordingService::Withdraw();
  try {
    cc::IContradictionConfiguration::Connect();
    FAIL() << "Connect succeeded with nothing registered on " << endpoint_;
  } catch (const ipc2::ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr(endpoint_));
  }

  // The same endpoint serves again once the service registers again.
  service_->Serve();
  auto builder = cc::IContradictionConfiguration::Connect()->openBuilder();
  ASSERT_TRUE(builder);
  builder->close();
  ASSERT_EQ(journal_->Opened(), 2u);
  EXPECT_EQ(journal_->CallsOf(1).size(), 1u);
}

// A request that would decode into far more than its size is refused (a trace record, no reply, the
// implementation never sees it); the connection stays and the next call is served.
TEST_P(Stack, ARequestThatWouldDecodeIntoTooMuchIsRefusedAndTheNextIsServed) {
  RecordingService::Withdraw();
  const ipc2::Settings saved = ipc2::GetSettings();
  ipc2::Settings strict = saved;
  strict.maxDecodeRatio = 2;
  ipc2::SetSettings(strict);
  StartServer();
  ipc2::SetSettings(saved);

  auto builder = cc::IContradictionConfiguration::Connect()->openBuilder();
  ASSERT_TRUE(builder);
  // 20,000 plain predicates: 160 KB on the wire, well over a megabyte decoded.
  builder->addContradiction(std::vector<cc::Predicate>(20000, cc::Predicate()), cc::CONTRADICTIONTYPE_VIOLATION, "many",
                            "tiny");
  builder->addNumericDomain("after", cc::Range(0, 1));
  builder->close();
  const std::vector<Call> calls = journal_->CallsOf(0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], testsupport::NumericDomainCall("after", cc::Range(0, 1)));
}

// A second RegisterServer swaps the implementation for new clients without closing the endpoint:
// clients that connect meanwhile all get through (once, most failed with "no server is listening"),
// and a builder opened before keeps its implementation.
TEST_P(Stack, RegisteringAgainFailsNoConnectAndKeepsOpenBuilders) {
  auto early = cc::IContradictionConfiguration::Connect()->openBuilder();
  ASSERT_TRUE(early);
  auto otherJournal = std::make_shared<Journal>();
  auto other = std::make_shared<RecordingService>(otherJournal);

  std::atomic<bool> done{false};
  std::atomic<int> connects{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        try {
          auto builder = cc::IContradictionConfiguration::Connect()->openBuilder();
          if (!builder) throw std::runtime_error("openBuilder gave no builder");
          builder->close();
          ++connects;
        } catch (const std::exception& e) {
          std::lock_guard lock(failuresMutex);
          failures.push_back(e.what());
        }
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    (i % 2 == 0 ? other : service_)->Serve();
    // Each registration is used by at least one client before the next replaces it.
    const int seen = connects;
    ASSERT_TRUE(testsupport::WaitFor([&] { return connects > seen; }));
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_THAT(failures, IsEmpty());

  // The last registration was service_; the builder opened first still reaches its own journal.
  early->addNumericDomain("early", cc::Range(0, 1));
  early->close();
  EXPECT_EQ(journal_->CallsOf(0).size(), 2u);
  const size_t before = otherJournal->Opened();
  cc::IContradictionConfiguration::Connect()->openBuilder()->close();
  EXPECT_EQ(otherJournal->Opened(), before);
}

// Unloading the libraries at exit stops a server that still has a client connected. On Windows the
// other threads are gone by then, wherever they were: the program exits the moment its call is
// answered, while the server's thread may still be putting the connection aside under its locks, so
// the exit is tried several times.
TEST_P(Stack, AProgramEndsCleanlyWhileItServesAConnectedClient) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(_WIN32)
  constexpr int kExits = 50;
#else
  constexpr int kExits = 4;
#endif
  for (int exit = 0; exit < kExits; ++exit) {
    EXPECT_EXIT(
        {
          auto service = cc::IContradictionConfiguration::Connect();
          auto builder = service->openBuilder();
          builder->addNumericDomain("at exit", cc::Range(0, 1));
          std::exit(journal_->CallsOf(0).size() == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << "exit " << exit;
  }
}

std::vector<std::string> Transports() {
#if defined(_WIN32)
  return {"tcp", "pipe"};
#else
  return {"tcp", "unix"};
#endif
}

INSTANTIATE_TEST_SUITE_P(Transports, Stack, ::testing::ValuesIn(Transports()),
                         [](const auto& info) { return info.param; });

// The library's fatal reports pass from its DLL to a sink this program set in the trace DLL; without
// that, the empty report lists above would prove nothing.
TEST(StackTrace, FatalReportsOfTheLibraryReachTheProgramsSink) {
  TraceCapture fatals;
  EXPECT_EQ(cc::FromString<cc::ContradictionType>("NO_SUCH_TYPE"), cc::CONTRADICTIONTYPE_NOT_AVAILABLE);
  EXPECT_THAT(fatals.FatalLines(), ::testing::ElementsAre("CHCONFIGI 11504 zyk::iface::chconfigi::FromString: "
                                                          "Value is not a ContradictionType: NO_SUCH_TYPE"));
}

}  // namespace
}  // namespace stack_test
