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
#include <thread>

#if defined(_WIN32)
#  include <windows.h>
// windows.h first: sddl.h needs its types.
#  include <sddl.h>
#endif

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

// Runs the built tool as child processes and judges it by exit codes, printed text and the file it
// writes. The parameterised fixture chooses an endpoint per transport; StartServer launches serve
// and overwrites endpoint_ with the address the server printed, and clients built through
// WithEndpoint then connect to that address, so they have to be created after StartServer returns.
// Other tests cover the quoting of a Windows command line, a default pipe owned by a different
// user, and the demo command.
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

// The random number keeps test processes running side by side apart, the counter keeps calls
// within one process apart.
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
        // Pipe names live in a system-wide namespace outside dir_, so this one needs a unique part
        // of its own.
        endpoint_ = "pipe:chconfigi-tooltest-" + Unique();
#else
        endpoint_ = "unix:" + (dir_ / "s.sock").string();
#endif
        break;
      case Transport::Tcp:
        // Port 0 asks the system for a free port; StartServer later puts the real one here.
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
    // Empty means the default transport before StartServer; afterwards the printed address is
    // here, so clients name it explicitly in that case too.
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
    // Waiting for the newline avoids reading half an address, and the Running check ends the wait
    // early when serve exits at start.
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

// The tool with the runtime's default endpoint.
class ToolTransportDefault : public ::testing::Test {
 protected:
  std::unique_ptr<Process> Tool(std::vector<std::string> arguments) const {
    return std::make_unique<Process>(testsupport::Command{
        .program = CHCONFIGI_TOOL_PATH, .arguments = std::move(arguments), .environment = {{"IPC2_ENDPOINT_CHCONFIGI", ""}}});
  }
};

#if defined(_WIN32)
std::string CurrentSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // The TOKEN_USER and the SID it points to both land in this buffer; a SID takes at most 68
  // bytes.
  unsigned char buffer[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  char* text = nullptr;
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::string sid = text ? text : "";
  LocalFree(text);
  return sid;
}
#endif

TEST_P(ToolTransport, ServeOnceThenSendGivesBackTheNormalForm) {
  const fs::path received = dir_ / "received.json";
  // A failed ASSERT inside StartServer leaves just that helper; this wrapper is what stops the
  // test itself.
  ASSERT_NO_FATAL_FAILURE(StartServer({"--once", "--out", received.string()}));
  if (GetParam() == Transport::Default) {
#if defined(_WIN32)
    EXPECT_THAT(endpoint_, ::testing::StartsWith("pipe:ipc2-S-1-")) << "the default is this user's pipe, no TCP port";
#else
    EXPECT_EQ(endpoint_, "unix:" + (dir_ / "run" / "CHCONFIGI.sock").string());
#endif
  }
  const fs::path session = dir_ / "session.json";
  // The temporary stream closes at the end of this statement, so the file is complete before send
  // starts.
  std::ofstream(session, std::ios::binary) << kExampleSession;

  auto send = Tool(WithEndpoint({"send", session.string()}));
  ASSERT_EQ(send->Wait(), 0) << send->Errors();
  EXPECT_THAT(send->Output(), HasSubstr("sent 7 calls"));
  // With --once the server exits by itself; its exit is awaited first so that received.json is
  // finished when it is read.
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

#if defined(_WIN32)
TEST_F(ToolTransportDefault, PingOfAPipeOfAnotherUserUnderTheDefaultNameWritesNothingAndFails) {
  // Someone else took the user's default pipe name first: the pipe's owner is another user.
  const std::string name = "ipc2-" + CurrentSid() + "-CHCONFIGI";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The descriptor names a foreign owner but grants everyone full access, so opening the pipe is
  // allowed and the refusal has to come from the tool's own check of the owner.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "O:S-1-5-21-1111111111-2222222222-3333333333-1001D:P(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  HANDLE pipe = CreateNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, &attributes);
  LocalFree(descriptor);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  std::atomic<size_t> received{0};
  std::thread squatter([&] {
    // A client that connects before this call makes it return zero with ERROR_PIPE_CONNECTED,
    // which still means a usable connection.
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      char buffer[256];
      DWORD read = 0;
      // The leading :: selects the Win32 function, as testsupport::ReadFile is also in scope. The
      // loop ends when the client closes its end.
      while (::ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        received += read;
      }
    }
  });
  auto ping = Tool({"ping"});
  // The code is kept and checked after the join: a failed ASSERT before it would destroy a
  // joinable thread and terminate the process.
  const auto code = ping->Wait();
  // A client of the test's own ends the squatter's wait if the tool never came.
  CloseHandle(CreateFileA(("\\\\.\\pipe\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr));
  squatter.join();
  CloseHandle(pipe);
  EXPECT_EQ(code, 1);
  EXPECT_THAT(ping->Errors(), HasSubstr("chconfigi: refusing to connect to pipe:" + name +
                                        ": the server runs as user S-1-5-21-1111111111-2222222222-3333333333-1001"));
  EXPECT_EQ(received, 0u) << "the client wrote to a pipe it does not trust";
}
#endif

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ToolTransport, ::testing::Values(Transport::Local, Transport::Tcp, Transport::Default),
    [](const ::testing::TestParamInfo<Transport>& info) {
      // The returned text becomes the suffix of the test name in place of an index, so it has to
      // be unique and alphanumeric.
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
