// SPDX-License-Identifier: MIT
// The built tool as real processes on every system, under Windows too: serve and send over the
// system's local transport (Unix socket or named pipe, the default endpoint included) and TCP, ping,
// and demo, whose client is the tool started again without a shell. (tool_process_test goes
// through every option on POSIX.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "childprocess.h"
#include "commands.h"
#include "session.h"
#include "subprocess.h"
#include "testsupport.h"

namespace chconfigi_tool {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::Process;
using testsupport::ReadFile;
using testsupport::WaitFor;

TEST(WindowsCommandLine, SplitsBackIntoTheArguments) {
  const struct {
    std::vector<std::wstring> arguments;
    std::wstring line;
  } rows[] = {
      {{L"C:\\tools\\chconfigi.exe", L"send"}, L"C:\\tools\\chconfigi.exe send"},
      {{L"C:\\Program Files\\chconfigi.exe"}, L"\"C:\\Program Files\\chconfigi.exe\""},
      {{L""}, L"\"\""},
      {{L"C:\\my dir\\"}, L"\"C:\\my dir\\\\\""},
      {{L"say \"hi\""}, L"\"say \\\"hi\\\"\""},
      {{L"a\\\"b"}, L"\"a\\\\\\\"b\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(WindowsCommandLine(row.arguments), row.line);
  }
}

enum class Transport { Local, Tcp, Default };

std::string Unique() {
  static std::atomic<int> counter{0};
  std::random_device random;
  return std::to_string(random()) + "-" + std::to_string(++counter);
}

class ToolTransport : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("chconfigi-tooltransport-" + Unique());
    fs::create_directories(dir_);
    switch (GetParam()) {
      case Transport::Local:
#if defined(_WIN32)
        endpoint_ = "pipe:chconfigi-tooltest-" + Unique();
#else
        endpoint_ = "unix:" + (dir_ / "s.sock").string();
#endif
        break;
      case Transport::Tcp:
        endpoint_ = "tcp:127.0.0.1:0";
        break;
      case Transport::Default:
#if !defined(_WIN32)
        // The default socket, in a folder of the test's own rather than the user's shared one.
        environment_["IPC2_RUNTIME_DIR"] = (dir_ / "run").string();
#endif
        break;
    }
  }

  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::vector<std::string> WithEndpoint(std::vector<std::string> arguments) const {
    if (!endpoint_.empty()) {
      arguments.push_back("--endpoint");
      arguments.push_back(endpoint_);
    }
    return arguments;
  }

  // The tool with `arguments`; the endpoint variable is emptied so that only --endpoint or the
  // runtime's own default applies.
  std::unique_ptr<Process> Tool(std::vector<std::string> arguments) const {
    auto environment = environment_;
    environment["IPC2_ENDPOINT_CHCONFIGI"] = "";
    return std::make_unique<Process>(testsupport::Command{
        .program = CHCONFIGI_TOOL_PATH, .arguments = std::move(arguments), .environment = std::move(environment)});
  }

  // Starts serve and reads back where it listens (port 0 becomes the port taken).
  void StartServer(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "serve");
    server_ = Tool(WithEndpoint(arguments));
    ASSERT_TRUE(WaitFor([&] { return server_->Errors().find('\n') != std::string::npos || !server_->Running(); }));
    const std::string said = server_->Errors();
    ASSERT_THAT(said, HasSubstr("chconfigi: serving on ")) << said;
    const size_t start = said.find("serving on ") + 11;
    endpoint_ = said.substr(start, said.find_first_of(" ;\r\n", start) - start);
  }

  fs::path dir_;
  std::string endpoint_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<Process> server_;
};

TEST_P(ToolTransport, ServeOnceThenSendGivesBackTheNormalForm) {
  const fs::path received = dir_ / "received.json";
  ASSERT_NO_FATAL_FAILURE(StartServer({"--once", "--out", received.string()}));
  if (GetParam() == Transport::Default) {
#if defined(_WIN32)
    EXPECT_THAT(endpoint_, ::testing::StartsWith("pipe:ipc2-S-1-")) << "the default is this user's pipe, no TCP port";
#else
    EXPECT_EQ(endpoint_, "unix:" + (dir_ / "run" / "CHCONFIGI.sock").string());
#endif
  }
  const fs::path session = dir_ / "session.json";
  std::ofstream(session, std::ios::binary) << kExampleSession;

  auto send = Tool(WithEndpoint({"send", session.string()}));
  ASSERT_EQ(send->Wait(), 0) << send->Errors();
  EXPECT_THAT(send->Output(), HasSubstr("sent 7 calls"));
  ASSERT_EQ(server_->Wait(), 0) << server_->Errors();
  std::string got = ReadFile(received);
  EXPECT_EQ(got, FormatSession(Normalise(ParseSession(kExampleSession))) + "\n");
}

TEST_P(ToolTransport, PingAnswersWhileServedAndFailsNamingTheEndpointAfterwards) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}));
  auto ping = Tool(WithEndpoint({"ping"}));
  ASSERT_EQ(ping->Wait(), 0) << ping->Errors();
  EXPECT_THAT(ping->Output(), HasSubstr(endpoint_ + ": interface version 1.0.0"));
  server_->Kill();
  auto lonely = Tool(WithEndpoint({"ping"}));
  EXPECT_EQ(lonely->Wait(), 1);
  EXPECT_THAT(lonely->Errors(), HasSubstr("chconfigi: no server at " + endpoint_));
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ToolTransport, ::testing::Values(Transport::Local, Transport::Tcp, Transport::Default),
    [](const ::testing::TestParamInfo<Transport>& info) {
      return std::string(info.param == Transport::Local ? "Local" : info.param == Transport::Tcp ? "Tcp" : "Default");
    });

TEST(ToolDemo, ServesPrivatelyAndItsSecondProcessDeliversTheWholeSession) {
  Process demo({.program = CHCONFIGI_TOOL_PATH, .arguments = {"demo"}});
  ASSERT_EQ(demo.Wait(), 0) << demo.Output() << demo.Errors();
#if defined(_WIN32)
  EXPECT_THAT(demo.Output(), HasSubstr("server: listening on pipe:chconfigi-demo-"));
#else
  EXPECT_THAT(demo.Output(), HasSubstr("server: listening on unix:"));
#endif
  EXPECT_THAT(demo.Output(), HasSubstr("demo: the server received exactly the session that was sent"));
}

}  // namespace
}  // namespace chconfigi_tool
