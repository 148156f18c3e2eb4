// SPDX-License-Identifier: MIT
// The binding end to end: a server process (chconfigi_e2e_server) on a private endpoint, clients in
// this process and in client processes (chconfigi_e2e_client), over the system's local transport
// (Unix sockets on POSIX, named pipes on Windows) and TCP loopback.
// Both programs are driven through their standard input and answer on their standard output; the
// test waits for their answers and for the server's record file with a bound, never for a fixed time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"
#include "childprocess.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "testsupport.h"
#include "tracecapture.h"

namespace chconfigi_test {
using testsupport::FullScript;
using testsupport::Play;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::TraceCapture;
using testsupport::WaitFor;

namespace {

namespace fs = std::filesystem;
namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The lines of a text, without their ends (a Windows program's standard output ends them with CR LF).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The server's record, one list of lines per builder or implementation ("s1.b3" -> its lines without
// the prefix, "s1" -> "released" once the implementation is gone).
std::map<std::string, std::vector<std::string>> RecordByObject(const std::string& record) {
  std::map<std::string, std::vector<std::string>> byObject;
  for (const std::string& line : Lines(record)) {
    const auto space = line.find(' ');
    byObject[line.substr(0, space)].push_back(line.substr(space + 1));
  }
  return byObject;
}

// What the server records for a builder that received `script` and was then let go.
std::vector<std::string> RecordOf(const std::vector<testsupport::Call>& script) {
  auto lines = testsupport::Lines(script);
  lines.push_back("released");
  return lines;
}

// Writes `command` to the program and returns its answer.
std::string Ask(Process& program, const std::string& command) {
  if (!program.WriteInput(command + "\n")) return "(not running: " + program.Errors() + ")";
  return program.ReadLine().value_or("(no answer: " + program.Errors() + ")");
}

class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("chconfigi-e2e-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
    PickEndpoint();
  }

  void TearDown() override {
    ipc2::SetEndpoint("CHCONFIGI", "");
    clients_.clear();  // killed if still running
    if (server_ && server_->Running()) {
      server_->WriteInput("stop\n");
      if (!server_->Wait()) server_->Kill();
    }
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A server asks for any free TCP port and tells the one it took (StartServer); a socket file is
  // private to the test's folder, a pipe has a random name.
  void PickEndpoint() {
    if (GetParam() == "tcp") {
      endpoint_ = "tcp:127.0.0.1:0";
    } else if (GetParam() == "pipe") {
      std::random_device random;
      endpoint_ = "pipe:chconfigi-e2e-" + std::to_string(random()) + std::to_string(random());
    } else {
      endpoint_ = "unix:" + (dir_ / "s.sock").string();
    }
    ipc2::SetEndpoint("CHCONFIGI", endpoint_);
  }

  // The endpoint a server of this process or the server program took, for this process and for
  // the clients started later.
  void TakeEndpoint(const std::string& endpoint) {
    ASSERT_THAT(endpoint, StartsWith(GetParam() + ":"));
    ASSERT_THAT(endpoint, ::testing::Not(::testing::EndsWith(":0")));
    endpoint_ = endpoint;
    ipc2::SetEndpoint("CHCONFIGI", endpoint_);
  }

  // The part of the endpoint that a connect error names.
  std::string Where() const {
    if (GetParam() == "tcp") return endpoint_.substr(4);
    if (GetParam() == "pipe") return endpoint_;
    return (dir_ / "s.sock").string();
  }

  std::map<std::string, std::string> Environment() const {
    return {{"IPC2_ENDPOINT_CHCONFIGI", endpoint_}, {"IPC2_RUNTIME_DIR", dir_.string()}};
  }

  void StartServer(const std::string& version = "", const std::map<std::string, std::string>& settings = {}) {
    std::vector<std::string> arguments = {Path("record").string()};
    if (!version.empty()) arguments.push_back(version);
    auto environment = Environment();
    environment.insert(settings.begin(), settings.end());
    server_ = std::make_unique<Process>(testsupport::Command{E2E_SERVER_PATH, arguments, environment, Path("server")});
    const auto line = server_->ReadLine();
    ASSERT_EQ(line, "ready") << "the server did not start: " << server_->Errors();
    ASSERT_NO_FATAL_FAILURE(TakeEndpoint(Ask(*server_, "endpoint")));
  }

  void StopServer() {
    ASSERT_TRUE(server_->WriteInput("stop\n"));
    EXPECT_EQ(server_->Wait(), 0) << server_->Errors();
  }

  Process& StartClient() {
    const std::string name = "client" + std::to_string(clients_.size() + 1);
    clients_.push_back(std::make_unique<Process>(testsupport::Command{E2E_CLIENT_PATH, {}, Environment(), Path(name)}));
    return *clients_.back();
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  std::string Record() const { return ReadFile(Path("record")); }
  std::vector<std::string> RecordOfObject(const std::string& name) const { return RecordByObject(Record())[name]; }
  bool Released(const std::string& name) const {
    const auto lines = RecordOfObject(name);
    return !lines.empty() && lines.back() == "released";
  }

  fs::path dir_;
  std::string endpoint_;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<Process>> clients_;
};

TEST_P(EndToEnd, TheServerReceivesEveryCallInOrderAndReleasesTheBuilder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  TraceCapture traces;
  const auto script = FullScript("inproc");
  {
    auto service = cc::IContradictionConfiguration::Connect();
    ASSERT_TRUE(service);
    auto builder = service->openBuilder();
    ASSERT_TRUE(builder);
    Play(*builder, script);
  }
  // The builder is released on the server once the client lets go of its proxy.
  ASSERT_TRUE(WaitFor([&] { return Released("s1.b1"); })) << Record();
  EXPECT_EQ(RecordOfObject("s1.b1"), RecordOf(script));
  EXPECT_TRUE(traces.Fatals().empty());
  StopServer();
}

TEST_P(EndToEnd, SeveralClientProcessesAtOnceEachOnItsOwnBuilder) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<std::string> tags = {"alpha", "beta", "gamma", "delta"};
  std::vector<Process*> clients;
  for (const std::string& tag : tags) {
    clients.push_back(&StartClient());
    ASSERT_TRUE(clients.back()->WriteInput("connect\nopen\nplay " + tag + "\n"));
    clients.back()->CloseInput();
  }
  std::vector<std::vector<std::string>> sent;
  for (size_t i = 0; i < tags.size(); ++i) {
    ASSERT_EQ(clients[i]->Wait(), 0) << clients[i]->Errors();
    EXPECT_EQ(Lines(clients[i]->Output()), (std::vector<std::string>{"connected", "opened", "played"}))
        << clients[i]->Errors();
    sent.push_back(RecordOf(FullScript(tags[i])));
  }
  ASSERT_TRUE(WaitFor([&] {
    size_t released = 0;
    for (const auto& [name, lines] : RecordByObject(Record())) released += !lines.empty() && lines.back() == "released";
    return released == tags.size();
  }));
  std::vector<std::vector<std::string>> received;
  for (const auto& [name, lines] : RecordByObject(Record())) received.push_back(lines);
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
  ASSERT_TRUE(WaitFor([&] { return Released("s1.b1"); }));
  EXPECT_EQ(RecordOfObject("s1.b1"), (std::vector<std::string>{"close()", "released"}));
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
    EXPECT_THAT(error.what(), HasSubstr(Where()));
  }
  EXPECT_TRUE(traces.Fatals().empty());
  StopServer();
}

TEST_P(EndToEnd, ALostServerMakesOpenBuilderReportAndEverythingElseQuiet) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  auto service = cc::IContradictionConfiguration::Connect();
  auto builder = service->openBuilder();
  ASSERT_TRUE(builder);
  server_->Kill();
  TraceCapture traces;
  EXPECT_EQ(service->openBuilder(), nullptr);
  auto fatals = traces.Fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].function, "zyk::iface::chconfigi::ContradictionConfigurationProxy::openBuilder");
  EXPECT_EQ(fatals[0].file, "chconfigiproxy");
  Play(*builder, FullScript("lost"));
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
    EXPECT_THAT(error.what(), HasSubstr(Where()));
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
    return std::make_shared<testsupport::RecordingBuilder>([](testsupport::Call) {});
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
  // The second registration below takes the same endpoint.
  ASSERT_NO_FATAL_FAILURE(TakeEndpoint(ipc2::ServedEndpoint("CHCONFIGI")));
  EXPECT_TRUE(traces.All().empty()) << "registration writes no entry trace";
  auto second = std::make_shared<InProcessService>();
  InProcessService::Register(second);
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

// A connection keeps the root object it holds when the registration ends: the client's next
// openBuilder and calls still reach the first implementation (they once got no reply at all), which
// the server lets go of once that client drops its proxies. New clients find nobody.
TEST_P(EndToEnd, AConnectedClientKeepsItsImplementationAfterTheServerUnregisters) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Process& client = StartClient();
  ASSERT_EQ(Ask(client, "connect"), "connected");
  ASSERT_EQ(Ask(*server_, "unregister"), "unregistered");
  if (GetParam() == "unix") {
    EXPECT_FALSE(fs::exists(dir_ / "s.sock")) << "the socket file stays after unregistering";
  }
  EXPECT_THAT(Ask(StartClient(), "connect"), StartsWith("error: ")) << "a new client still reaches the server";

  ASSERT_EQ(Ask(client, "open"), "opened");
  ASSERT_EQ(Ask(client, "play kept"), "played");
  EXPECT_EQ(RecordOfObject("s1.b1"), testsupport::Lines(FullScript("kept")));
  EXPECT_FALSE(Released("s1")) << "the implementation went while a client held it";

  ASSERT_EQ(Ask(client, "drop"), "dropped");
  ASSERT_TRUE(WaitFor([&] { return Released("s1"); })) << "the implementation outlives its last client: " << Record();
  EXPECT_EQ(RecordOfObject("s1.b1"), RecordOf(FullScript("kept")));
  StopServer();
}

// After a second registration, new clients reach the second implementation while a client that was
// connected before goes on reaching the first, until it lets go of it.
TEST_P(EndToEnd, ASecondRegistrationServesNewClientsWhileOpenOnesKeepTheFirst) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Process& early = StartClient();
  ASSERT_EQ(Ask(early, "connect"), "connected");
  ASSERT_EQ(Ask(*server_, "register"), "registered s2");

  Process& late = StartClient();
  ASSERT_EQ(Ask(late, "connect"), "connected");
  ASSERT_EQ(Ask(late, "open"), "opened");
  ASSERT_EQ(Ask(late, "play late"), "played");
  ASSERT_EQ(Ask(early, "open"), "opened");
  ASSERT_EQ(Ask(early, "play early"), "played");
  EXPECT_EQ(RecordOfObject("s2.b1"), testsupport::Lines(FullScript("late")));
  EXPECT_EQ(RecordOfObject("s1.b1"), testsupport::Lines(FullScript("early")));

  ASSERT_EQ(Ask(early, "drop"), "dropped");
  ASSERT_TRUE(WaitFor([&] { return Released("s1"); })) << Record();
  ASSERT_EQ(Ask(late, "drop"), "dropped");
  ASSERT_TRUE(WaitFor([&] { return Released("s2.b1"); })) << Record();
  EXPECT_FALSE(Released("s2")) << "the registration still holds the second implementation";
  StopServer();
  EXPECT_TRUE(Released("s2"));
}

// The objects a client makes the server hold are bounded per connection and per server: past
// either limit openBuilder gets no reply and the server writes a record (not one per refusal), the
// builders held go on working, and a released one makes room again.
TEST_P(EndToEnd, ObjectsPastTheConnectionOrServerLimitAreRefusedAndTheRestServed) {
  ASSERT_NO_FATAL_FAILURE(StartServer("", {{"IPC2_MAX_CONNECTION_OBJECTS", "30"}, {"IPC2_MAX_SERVER_OBJECTS", "70"}}));
  TraceCapture traces;  // the client's reports of the unanswered openBuilder calls
  struct Client {
    std::shared_ptr<cc::IContradictionConfiguration> service;
    std::vector<std::shared_ptr<cc::IBuilder>> builders;
    int refused = 0;
  };
  std::vector<Client> clients(3);
  for (Client& client : clients) {
    client.service = cc::IContradictionConfiguration::Connect();
    for (int i = 0; i < 40; ++i) {
      if (auto builder = client.service->openBuilder()) {
        ASSERT_EQ(client.refused, 0) << "a builder after a refusal, with no room made";
        client.builders.push_back(std::move(builder));
      } else {
        ++client.refused;
      }
    }
  }
  EXPECT_EQ(clients[0].builders.size(), 30u);
  EXPECT_EQ(clients[1].builders.size(), 30u);
  EXPECT_EQ(clients[2].builders.size(), 10u);  // the server's 70
  const std::string log = server_->Errors();
  EXPECT_THAT(log, HasSubstr("as many as IPC2_MAX_CONNECTION_OBJECTS allows"));
  EXPECT_THAT(log, HasSubstr("as many as IPC2_MAX_SERVER_OBJECTS allows"));
  size_t records = 0;
  for (size_t at = log.find("no reply to a request"); at != std::string::npos;
       at = log.find("no reply to a request", at + 1)) {
    ++records;
  }
  EXPECT_GE(records, 1u);
  EXPECT_LT(records, 50u) << "one record per refusal: " << log;  // 50 refusals in all

  // The builders held are served; releasing some makes room on the server for another connection.
  const auto script = FullScript("held");
  Play(*clients[0].builders.back(), script);  // the server's b30
  clients[0].builders.resize(25);
  EXPECT_TRUE(clients[2].service->openBuilder());
  ASSERT_TRUE(WaitFor([&] { return Released("s1.b30"); }));
  EXPECT_TRUE(RecordOfObject("s1.b30") == RecordOf(script));
  // A connection that ends gives back all it held (the second client's builders are b41 to b70).
  clients[1] = Client{};
  ASSERT_TRUE(WaitFor([&] { return Released("s1.b70"); }));
  std::vector<std::shared_ptr<cc::IBuilder>> more;
  for (int i = 0; i < 30; ++i) more.push_back(clients[2].service->openBuilder());
  EXPECT_EQ(std::count(more.begin(), more.end(), nullptr), 10);  // 20 up to the connection's 30
  StopServer();
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, ::testing::Values("pipe", "tcp"));
#else
INSTANTIATE_TEST_SUITE_P(Transports, EndToEnd, ::testing::Values("unix", "tcp"));
#endif

}  // namespace
}  // namespace chconfigi_test
