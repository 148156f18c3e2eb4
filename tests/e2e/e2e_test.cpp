// SPDX-License-Identifier: MIT
// The binding end to end: a server process (chconfigi_e2e_server) on a private endpoint, clients in
// this process and in client processes (chconfigi_e2e_client), over Unix sockets and TCP loopback.
// Processes are started through the shell with std::system; the test waits for the files they
// write (ready, exit status, expected calls) with a bounded deadline, never for a fixed time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "fakeconnection.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "scenario.h"
#include "tracecapture.h"

namespace chconfigi_test {
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::WaitFor;

namespace {

namespace fs = std::filesystem;
namespace ipc2 = zyk::proglibs::ipc2;
using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<int> ReadStatus(const fs::path& file) {
  const std::string text = ReadFile(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::stoi(text);
}

// The server's record, one list of calls per builder ("b3" -> its lines without the prefix).
std::map<std::string, std::vector<std::string>> RecordByBuilder(const std::string& record) {
  std::map<std::string, std::vector<std::string>> byBuilder;
  for (const std::string& line : Lines(record)) {
    const auto space = line.find(' ');
    byBuilder[line.substr(0, space)].push_back(line.substr(space + 1));
  }
  return byBuilder;
}

class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("chconfigi-e2e-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
    if (GetParam() == "tcp") {
      // Any free port: a server reports the one it took. Nobody ever listens on port 0 itself.
      endpoint_ = "tcp:127.0.0.1:0";
    } else {
      endpoint_ = "unix:" + (dir_ / "s.sock").string();
    }
    ipc2::SetEndpoint("CHCONFIGI", endpoint_);
  }

  void TearDown() override {
    ipc2::SetEndpoint("CHCONFIGI", "");
    if (serverStarted_ && !ReadStatus(Path("server.rc"))) {
      std::ofstream(Path("stop")) << "stop\n";
      if (!WaitFor([&] { return ReadStatus(Path("server.rc")).has_value(); }))
        std::system(("kill -KILL $(cat " + Quote(Path("server.pid").string()) + ") 2>/dev/null").c_str());
    }
    for (const fs::path& rc : clientStatusFiles_) WaitFor([&] { return ReadStatus(rc).has_value(); });
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Starts `command` in the background with the test's endpoint; `name`.rc gets its exit status.
  void Start(const std::string& name, const std::string& command) {
    const std::string line = "(IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) +
                             " IPC2_RUNTIME_DIR=" + Quote(dir_.string()) + " " + command + " >" +
                             Quote(Path(name + ".out").string()) + " 2>" + Quote(Path(name + ".err").string()) +
                             " </dev/null & echo $! >" + Quote(Path(name + ".pid").string()) + "; wait $!; echo $? >" +
                             Quote(Path(name + ".rc").string()) + ") >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(line.c_str()), 0);
  }

  // Starts the server process and takes the endpoint it listens on, for this process and for the
  // clients started later.
  void StartServer(const std::string& version = "") {
    serverStarted_ = true;
    Start("server", Quote(E2E_SERVER_PATH) + " " + Quote(Path("record").string()) + " " +
                        Quote(Path("ready").string()) + " " + Quote(Path("stop").string()) +
                        (version.empty() ? "" : " " + Quote(version)));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("ready")) || ReadStatus(Path("server.rc")); }))
        << "the server did not start";
    ASSERT_TRUE(fs::exists(Path("ready"))) << ReadFile(Path("server.err"));
    const std::vector<std::string> ready = Lines(ReadFile(Path("ready")));
    ASSERT_EQ(ready.size(), 1u);
    if (GetParam() == "tcp") {
      EXPECT_THAT(ready[0], ::testing::StartsWith("tcp:127.0.0.1:"));
      EXPECT_NE(ready[0], "tcp:127.0.0.1:0");
    } else {
      EXPECT_EQ(ready[0], endpoint_);
    }
    endpoint_ = ready[0];
    ipc2::SetEndpoint("CHCONFIGI", endpoint_);
  }

  void StopServer() {
    std::ofstream(Path("stop")) << "stop\n";
    ASSERT_TRUE(WaitFor([&] { return ReadStatus(Path("server.rc")).has_value(); }));
    EXPECT_EQ(ReadStatus(Path("server.rc")), 0) << ReadFile(Path("server.err"));
  }

  void KillServer() {
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(Path("server.pid")).empty(); }));
    std::system(("kill -KILL $(cat " + Quote(Path("server.pid").string()) + ")").c_str());
    ASSERT_TRUE(WaitFor([&] { return ReadStatus(Path("server.rc")).has_value(); }));
  }

  std::string Record() const { return ReadFile(Path("record")); }

  void StartClient(const std::string& tag) {
    clientStatusFiles_.push_back(Path(tag + ".rc"));
    Start(tag, Quote(E2E_CLIENT_PATH) + " " + Quote(tag) + " " + Quote(Path(tag + ".expected").string()));
  }

  fs::path dir_;
  std::string endpoint_;
  bool serverStarted_ = false;
  std::vector<fs::path> clientStatusFiles_;
};

TEST_P(EndToEnd, TheServerReceivesEveryCallInOrderAndReleasesTheBuilder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TraceCapture traces;
  std::vector<std::string> expected;
  {
    auto service = cc::IContradictionConfiguration::Connect();
    ASSERT_TRUE(service);
    auto builder = service->openBuilder();
    ASSERT_TRUE(builder);
    expected = RunScenario(*builder, "inproc");
  }
  // The builder is released on the server once the client lets go of its proxy.
  expected.push_back("released");
  ASSERT_TRUE(WaitFor([&] { return RecordByBuilder(Record())["b1"].size() >= expected.size(); }));
  EXPECT_EQ(RecordByBuilder(Record())["b1"], expected);
  EXPECT_TRUE(traces.Fatals().empty());
  StopServer();
}

TEST_P(EndToEnd, SeveralClientProcessesAtOnceEachOnItsOwnBuilder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<std::string> tags = {"alpha", "beta", "gamma", "delta"};
  for (const std::string& tag : tags) StartClient(tag);
  std::vector<std::vector<std::string>> sent;
  for (const std::string& tag : tags) {
    ASSERT_TRUE(WaitFor([&] { return ReadStatus(Path(tag + ".rc")).has_value(); }));
    ASSERT_EQ(ReadStatus(Path(tag + ".rc")), 0) << ReadFile(Path(tag + ".err"));
    auto lines = Lines(ReadFile(Path(tag + ".expected")));
    lines.push_back("released");
    sent.push_back(lines);
  }
  ASSERT_TRUE(WaitFor([&] {
    size_t released = 0;
    for (const auto& [builder, calls] : RecordByBuilder(Record()))
      released += !calls.empty() && calls.back() == "released";
    return released == tags.size();
  }));
  std::vector<std::vector<std::string>> received;
  for (const auto& [builder, calls] : RecordByBuilder(Record())) received.push_back(calls);
  EXPECT_THAT(received, ::testing::UnorderedElementsAreArray(sent));
  StopServer();
}

TEST_P(EndToEnd, AServerOfAnotherVersionIsReportedAndStillServes) {
  ASSERT_NO_FATAL_FAILURE(StartServer("1.0.1"));
  TraceCapture traces;
  auto service = cc::IContradictionConfiguration::Connect();
  auto fatals = traces.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].message, "Server version differs from client version (1.0.1 != 1.0.0)");
  EXPECT_EQ(fatals[0].function, "zyk::iface::chconfigi::IContradictionConfigurationConnector::Connect");
  EXPECT_EQ(fatals[0].file, "chconfigiconnector");
  EXPECT_EQ(fatals[0].component, "CHCONFIGI");
  EXPECT_EQ(fatals[0].code1, 1);
  EXPECT_EQ(fatals[0].code2, 11504);
  ASSERT_TRUE(service);
  auto builder = service->openBuilder();
  ASSERT_TRUE(builder);
  builder->close();
  builder.reset();
  ASSERT_TRUE(WaitFor([&] { return RecordByBuilder(Record())["b1"].size() == 2; }));
  EXPECT_EQ(RecordByBuilder(Record())["b1"], (std::vector<std::string>{"close()", "released"}));
  service.reset();
  StopServer();
}

TEST_P(EndToEnd, ARootRequestLeftUnansweredIsAConnectErrorNamingTheServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer("no-answer"));
  TraceCapture traces;
  try {
    cc::IContradictionConfiguration::Connect();
    ADD_FAILURE() << "Connect returned without a root object";
  } catch (const ipc2::ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("root request"));
    EXPECT_THAT(error.what(), HasSubstr(GetParam() == "tcp" ? endpoint_.substr(4) : (dir_ / "s.sock").string()));
  }
  EXPECT_TRUE(traces.Fatals().empty());
  StopServer();
}

TEST_P(EndToEnd, ALostServerMakesOpenBuilderReportAndEverythingElseQuiet) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto service = cc::IContradictionConfiguration::Connect();
  auto builder = service->openBuilder();
  ASSERT_TRUE(builder);
  ASSERT_NO_FATAL_FAILURE(KillServer());
  TraceCapture traces;
  EXPECT_EQ(service->openBuilder(), nullptr);
  auto fatals = traces.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].function, "zyk::iface::chconfigi::ContradictionConfigurationProxy::openBuilder");
  EXPECT_EQ(fatals[0].file, "chconfigiproxy");
  RunScenario(*builder, "lost");
  EXPECT_EQ(traces.Fatals().size(), 1u);
  EXPECT_NO_THROW(builder.reset());
  EXPECT_NO_THROW(service.reset());
  EXPECT_EQ(traces.Fatals().size(), 1u);
}

TEST_P(EndToEnd, ConnectWithoutAServerThrowsNamingTheEndpointAfterItsEntryTrace) {
  trace_set_level(2);
  TraceCapture traces;
  try {
    cc::IContradictionConfiguration::Connect();
    ADD_FAILURE() << "Connect returned without a server";
  } catch (const ipc2::ConnectError& error) {
    const std::string where = GetParam() == "tcp" ? endpoint_.substr(4) : (dir_ / "s.sock").string();
    EXPECT_THAT(error.what(), HasSubstr(where));
  }
  trace_set_level(0);
  auto records = traces.All();
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records[0].fatal);
  EXPECT_EQ(records[0].function, "zyk::iface::chconfigi::IContradictionConfiguration::Connect");
  EXPECT_EQ(records[0].file, "chconfigiconnector");
  EXPECT_EQ(records[0].component, "CHCONFIGI");
  EXPECT_EQ(records[0].message, "");
}

class BuilderProxyCounter : public cc::InterfaceBroker {
 public:
  std::shared_ptr<ipc2::IProxy> makeBuilderProxy(int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                 std::shared_ptr<cc::InterfaceBrokers> brokers) override {
    ++made;
    return InterfaceBroker::makeBuilderProxy(objectId, std::move(handler), std::move(brokers));
  }
  int made = 0;
};

TEST_P(EndToEnd, ConnectUsingBrokersMakesEveryBuilderProxyThroughTheCallersBroker) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto brokers = cc::MakeInterfaceBrokers();
  auto broker = std::make_unique<BuilderProxyCounter>();
  auto* counter = broker.get();
  brokers->broker = std::move(broker);
  auto service = cc::IContradictionConfiguration::ConnectUsingBrokers(brokers);
  ASSERT_TRUE(service);
  EXPECT_EQ(counter->made, 0);  // the root proxy is the default one
  auto first = service->openBuilder();
  auto second = service->openBuilder();
  EXPECT_EQ(counter->made, 2);
  EXPECT_NE(first, second);
  first->close();
  second->close();
  first.reset();
  second.reset();
  service.reset();
  StopServer();
}

// A server in this very process, registered and unregistered through the protected entry points.
class InProcessService : public cc::IContradictionConfiguration {
 public:
  std::shared_ptr<cc::IBuilder> openBuilder() override {
    ++opened;
    return std::make_shared<RecordingBuilder>(std::make_shared<EventLog>());
  }
  static void Register(std::shared_ptr<cc::IContradictionConfiguration> self) { RegisterServer(std::move(self)); }
  static void Unregister() { UnregisterServer(); }
  std::atomic<int> opened{0};
};

TEST_P(EndToEnd, ARegistrationServesItsLatestImplementationUntilUnregistered) {
  trace_set_level(2);
  TraceCapture traces;
  auto first = std::make_shared<InProcessService>();
  std::weak_ptr<InProcessService> firstAlive = first;
  InProcessService::Register(first);
  EXPECT_TRUE(traces.All().empty()) << "registration writes no entry trace";
  auto second = std::make_shared<InProcessService>();
  InProcessService::Register(second);
  ipc2::SetEndpoint("CHCONFIGI", ipc2::ServedEndpoint("CHCONFIGI"));  // the port taken for tcp:...:0
  first.reset();
  EXPECT_TRUE(firstAlive.expired()) << "a second registration releases the first implementation";
  {
    auto service = cc::IContradictionConfiguration::Connect();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->openBuilder());
    EXPECT_EQ(second->opened, 1);
  }
  std::weak_ptr<InProcessService> secondAlive = second;
  second.reset();
  InProcessService::Unregister();
  trace_set_level(0);
  // Once the client's connection is gone on the server too, nothing holds the implementation.
  EXPECT_TRUE(WaitFor([&] { return secondAlive.expired(); }));
  size_t unregisterTraces = 0;
  for (const auto& record : traces.All())
    unregisterTraces += record.function == "zyk::iface::chconfigi::IContradictionConfiguration::UnregisterServer";
  EXPECT_EQ(unregisterTraces, 1u);
  EXPECT_TRUE(traces.Fatals().empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, ::testing::Values("unix", "tcp"));

}  // namespace
}  // namespace chconfigi_test
