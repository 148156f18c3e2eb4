// SPDX-License-Identifier: MIT
// Runs the built chconfigi tool (and the examples) as real processes over private Unix sockets.
// Processes are started through the shell with std::system; a test waits for what a process
// writes (a ready line, an exit status file) with a bounded deadline, never for a fixed time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session.h"

namespace chconfigi_tool {
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::WaitFor;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<int> ReadStatus(const fs::path& file) {
  std::string text = ReadFile(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::stoi(text);
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A fresh folder per test: sockets, session files and process output live there.
class ToolProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("chconfigi-tooltest-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
    endpoint_ = "unix:" + (dir_ / "s.sock").string();
  }

  void TearDown() override {
    // A server still running (a test failed early) is told to stop, and then the folder goes.
    for (const fs::path& pidFile : pidFiles_)
      if (fs::exists(pidFile)) std::system(("kill -TERM $(cat " + Quote(pidFile.string()) + ") 2>/dev/null").c_str());
    for (const fs::path& statusFile : statusFiles_) WaitFor([&] { return ReadStatus(statusFile).has_value(); });
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs a command line to its end. `program` is a path, `args` already quoted.
  Result Run(const std::string& program, const std::string& args, const std::string& input = "") {
    ++runs_;
    std::string n = std::to_string(runs_);
    fs::path in = Path("in" + n), out = Path("out" + n), err = Path("err" + n), rc = Path("rc" + n);
    WriteFile(in, input);
    std::string command = Quote(program) + " " + args + " <" + Quote(in.string()) + " >" + Quote(out.string()) + " 2>" +
                          Quote(err.string()) + "; echo $? >" + Quote(rc.string());
    std::system(command.c_str());
    return {ReadStatus(rc).value_or(-1), ReadFile(out), ReadFile(err)};
  }

  Result Tool(const std::string& args, const std::string& input = "") { return Run(CHCONFIGI_TOOL_PATH, args, input); }

  // Starts a command in the background; `name` names its output files (name.out, name.err, name.rc).
  // A single command is started directly, so that its pid file names the program itself; a
  // pipeline is grouped, and its last command reads the pipe.
  void Start(const std::string& name, const std::string& command, bool pipeline = false) {
    fs::path pid = Path(name + ".pid"), rc = Path(name + ".rc");
    pidFiles_.push_back(pid);
    statusFiles_.push_back(rc);
    std::string line = "(" + (pipeline ? "{ " + command + "; }" : command) + " >" +
                       Quote(Path(name + ".out").string()) + " 2>" + Quote(Path(name + ".err").string()) +
                       " </dev/null & echo $! >" + Quote(pid.string()) + "; wait $!; echo $? >" + Quote(rc.string()) +
                       ") >/dev/null 2>&1 &";
    std::system(line.c_str());
  }

  // Starts `chconfigi serve` on the test's endpoint and waits until it says it serves.
  void StartServer(const std::string& name, const std::string& args) {
    Start(name, Quote(CHCONFIGI_TOOL_PATH) + " serve --endpoint " + Quote(endpoint_) + " " + args);
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(Path(name + ".err")).find("serving on") != std::string::npos || Exited(name).has_value();
    }));
    ASSERT_FALSE(Exited(name).has_value()) << ReadFile(Path(name + ".err"));
  }

  std::optional<int> Exited(const std::string& name) { return ReadStatus(Path(name + ".rc")); }

  std::optional<int> WaitExit(const std::string& name) {
    WaitFor([&] { return Exited(name).has_value(); });
    return Exited(name);
  }

  void Signal(const std::string& name, const std::string& signal) {
    std::system(("kill -" + signal + " $(cat " + Quote(Path(name + ".pid").string()) + ")").c_str());
  }

  fs::path dir_;
  std::string endpoint_;
  int runs_ = 0;
  std::vector<fs::path> pidFiles_;
  std::vector<fs::path> statusFiles_;
};

// Expected: what serve writes for `session` is its normal form.
std::string Normal(const std::string& session) { return FormatSession(Normalise(ParseSession(session))); }

const char* const kRichSession = R"({"operations": [
  {"op": "addNumericDomain", "name": "speed", "range": [0, 250]},
  {"op": "addNumericDomain", "name": "limits", "range": [-2147483648, 2147483647]},
  {"op": "addNumericDomain", "name": "reversed", "range": [7, 3]},
  {"op": "addSymbolicDomain", "name": "colour", "symbols": ["red", "green", "red", ""]},
  {"op": "addFlaggedSymbolicDomain", "name": "gear", "symbols": ["P", "D"], "flag": true},
  {"op": "addFlaggedSymbolicDomain", "name": "gear2", "symbols": [], "flag": false},
  {"op": "addContradiction",
   "predicates": [{"kind": "numeric", "name": "speed", "ranges": [[1, 250], [-5, -1]]},
                  {"kind": "symbolic", "name": "gear", "symbols": ["P"]},
                  {"kind": "plain", "name": "p"},
                  {"kind": "numeric", "name": "none", "ranges": []},
                  {"kind": "symbolic", "name": "", "symbols": []}],
   "type": "CONTRADICTIONTYPE_VIOLATION", "firstText": "moving while parked", "secondText": "Gang P: Geschwindigkeit 0 – ✓"},
  {"op": "addContradiction", "predicates": [], "type": "CONTRADICTIONTYPE_NOT_AVAILABLE", "firstText": "", "secondText": ""},
  {"op": "addContradiction", "predicates": [], "type": 1, "firstText": "a", "secondText": "b"},
  {"op": "close"}
]})";

TEST_F(ToolProcessTest, ServeOnceThenSendGivesBackTheSessionForRichAndHostileFiles) {
  const std::vector<std::pair<const char*, std::string>> sessions = {
      {"rich", kRichSession},
      {"empty, close added", R"({"operations": []})"},
      {"no close at the end", R"({"operations": [{"op": "addSymbolicDomain", "name": "a", "symbols": ["b"]}]})"},
      {"texts that are not UTF-8, NUL bytes, quotes and control characters",
       R"({"operations": [{"op": "addSymbolicDomain", "name": {"bytes": "ff00fe80"}, "symbols": ["nul\u0000in", {"bytes": "eda080"}, "\"\\\n\t\u001f"]},
         {"op": "addContradiction", "predicates": [{"kind": "plain", "name": {"bytes": "c080"}}], "type": 2,
          "firstText": {"bytes": "80"}, "secondText": "\u0000"}]})"},
      {"types outside the enumeration",
       R"({"operations": [{"op": "addContradiction", "predicates": [], "type": 7, "firstText": "", "secondText": ""},
         {"op": "addContradiction", "predicates": [], "type": -2147483648, "firstText": "", "secondText": ""}]})"},
      {"a long text and a long list", R"({"operations": [{"op": "addSymbolicDomain", "name": ")" +
                                          std::string(200000, 'x') + R"(", "symbols": [)" +
                                          [] {
                                            std::string symbols;
                                            for (int i = 0; i < 2000; ++i)
                                              symbols += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
                                            return symbols;
                                          }() +
                                          "]}]}"},
      {"many calls",
       [] {
         std::string ops;
         for (int i = 0; i < 300; ++i)
           ops += (i ? "," : "") + std::string(R"({"op": "addNumericDomain", "name": "d", "range": [)") +
                  std::to_string(i) + "," + std::to_string(-i) + "]}";
         return R"({"operations": [)" + ops + "]}";
       }()},
  };
  int round = 0;
  for (const auto& [label, session] : sessions) {
    SCOPED_TRACE(label);
    std::string name = "serve" + std::to_string(++round);
    fs::path received = Path(name + ".json");
    ASSERT_NO_FATAL_FAILURE(StartServer(name, "--once --out " + Quote(received.string())));
    WriteFile(Path(name + ".session"), session);

    Result send = Tool("send " + Quote(Path(name + ".session").string()) + " --endpoint " + Quote(endpoint_));
    EXPECT_EQ(send.status, 0) << send.err;
    size_t calls = Normalise(ParseSession(session)).operations.size();
    EXPECT_EQ(send.out, "sent " + std::to_string(calls) + (calls == 1 ? " call\n" : " calls\n"));

    ASSERT_EQ(WaitExit(name), 0) << ReadFile(Path(name + ".err"));
    EXPECT_EQ(ReadFile(received), Normal(session) + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "s.sock")) << "the socket is removed when serve stops";
  }
}

TEST_F(ToolProcessTest, SendReadsStandardInputAndServeWritesToStandardOutput) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--once"));
  Result send = Tool("send - --endpoint " + Quote(endpoint_), kRichSession);
  EXPECT_EQ(send.status, 0) << send.err;
  ASSERT_EQ(WaitExit("serve"), 0);
  EXPECT_EQ(ReadFile(Path("serve.out")), Normal(kRichSession) + "\n");
}

TEST_F(ToolProcessTest, SendWithoutServerFailsWithOneLineNamingTheEndpoint) {
  WriteFile(Path("s.json"), kRichSession);
  Result send = Tool("send " + Quote(Path("s.json").string()) + " --endpoint " + Quote(endpoint_));
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.out, "");
  ASSERT_EQ(Lines(send.err).size(), 1u) << send.err;
  EXPECT_THAT(send.err, HasSubstr(endpoint_));
  EXPECT_THAT(send.err, ::testing::StartsWith("chconfigi: "));
}

TEST_F(ToolProcessTest, BrokenFilesFailWithExitTwoAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--out " + Quote(Path("received.json").string())));
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"not JSON", "operations: none"},
      {"unknown op", R"({"operations": [{"op": "addDomain", "name": "x"}]})"},
      {"missing field", R"({"operations": [{"op": "addNumericDomain", "name": "x"}]})"},
      {"bound outside 32 bits",
       R"({"operations": [{"op": "addNumericDomain", "name": "x", "range": [0, 2147483648]}]})"},
      {"unknown type name",
       R"({"operations": [{"op": "addContradiction", "predicates": [], "type": "WRONG", "firstText": "", "secondText": ""}]})"},
      // The error is in the last operation: the valid calls before it must not be sent either.
      {"error after valid calls",
       R"({"operations": [{"op": "addSymbolicDomain", "name": "a", "symbols": []}, {"op": "close", "x": 1}]})"},
      {"binary garbage", std::string("\x00\xff\xfe{", 4)},
  };
  for (const auto& [label, text] : broken) {
    SCOPED_TRACE(label);
    WriteFile(Path("broken.json"), text);
    Result send = Tool("send " + Quote(Path("broken.json").string()) + " --endpoint " + Quote(endpoint_));
    EXPECT_EQ(send.status, 2);
    EXPECT_EQ(send.out, "");
    ASSERT_EQ(Lines(send.err).size(), 1u) << send.err;
    EXPECT_THAT(send.err, HasSubstr("broken.json: "));
  }
  Result missing = Tool("send " + Quote(Path("nowhere.json").string()) + " --endpoint " + Quote(endpoint_));
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("nowhere.json"));

  // One good session afterwards shows the server is fine and recorded only that one.
  WriteFile(Path("good.json"), kRichSession);
  EXPECT_EQ(Tool("send " + Quote(Path("good.json").string()) + " --endpoint " + Quote(endpoint_)).status, 0);
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(Path("received.json")).empty(); }));
  Signal("serve", "TERM");
  ASSERT_EQ(WaitExit("serve"), 0) << ReadFile(Path("serve.err"));
  EXPECT_EQ(ReadFile(Path("received.json")), Normal(kRichSession) + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "s.sock"));
}

TEST_F(ToolProcessTest, ServeStopsCleanlyOnSigint) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", ""));
  EXPECT_TRUE(fs::exists(dir_ / "s.sock"));
  EXPECT_THAT(ReadFile(Path("serve.err")), HasSubstr(endpoint_));
  Signal("serve", "INT");
  EXPECT_EQ(WaitExit("serve"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "s.sock"));
  EXPECT_THAT(ReadFile(Path("serve.err")), HasSubstr("stopped after 0 sessions"));
}

TEST_F(ToolProcessTest, SecondServerOnTheSameEndpointFailsWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(StartServer("first", ""));
  Result second = Tool("serve --once --endpoint " + Quote(endpoint_));
  EXPECT_EQ(second.status, 1);
  ASSERT_EQ(Lines(second.err).size(), 1u) << second.err;
  EXPECT_THAT(second.err, HasSubstr(endpoint_));
  // The first server is untouched.
  Result ping = Tool("ping --endpoint " + Quote(endpoint_));
  EXPECT_EQ(ping.status, 0) << ping.err;
}

TEST_F(ToolProcessTest, PingReportsTheInterfaceVersionAndARoundTrip) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", ""));
  Result ping = Tool("ping --endpoint " + Quote(endpoint_));
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_THAT(ping.out, HasSubstr("interface version 1.0.0"));
  EXPECT_THAT(ping.out, HasSubstr("median round trip"));
  // Builders opened by ping are never closed, so the server writes no session for them.
  Signal("serve", "TERM");
  ASSERT_EQ(WaitExit("serve"), 0);
  EXPECT_EQ(ReadFile(Path("serve.out")), "");

  Result alone = Tool("ping --endpoint " + Quote(endpoint_));
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(Lines(alone.err).size(), 1u) << alone.err;
}

TEST_F(ToolProcessTest, DemoSendsTheBundledSessionFromAnyFolderAndExitsZero) {
  Result demo = Run("sh", "-c " + Quote("cd / && " + Quote(CHCONFIGI_TOOL_PATH) + " demo"));
  EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
  EXPECT_THAT(demo.out, HasSubstr("received exactly the session that was sent"));
  EXPECT_THAT(demo.out, HasSubstr("\"op\":\"addContradiction\""));
}

TEST_F(ToolProcessTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::string args;
    int status;
    std::string text;  // in standard output for status 0, else in standard error
  };
  const std::vector<Case> cases = {
      {"--help", 0, "serve"},
      {"send --help", 0, "standard input"},
      {"--version", 0, "1.0.0"},
      {"", 2, "chconfigi: "},
      {"frobnicate", 2, "chconfigi: "},
      {"send", 2, "FILE"},
      {"serve --bogus", 2, "--bogus"},
      {"ping --endpoint nonsense", 2, "invalid endpoint \"nonsense\""},
      {"send x.json --endpoint udp:1", 2, "invalid endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result result = Tool(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_THAT(c.status == 0 ? result.out : result.err, HasSubstr(c.text));
    if (c.status != 0) {
      EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
    }
  }
}

TEST_F(ToolProcessTest, ExampleServerServesTheExampleClientUntilASignal) {
  std::string environment = "IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) + " ";
  fs::path socket = dir_ / "s.sock";
  for (const std::string signal : {"TERM", "INT"}) {
    SCOPED_TRACE(signal);
    std::string name = "server-" + signal;
    Start(name, "env " + environment + Quote(EXAMPLE_SERVER_PATH));
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(Path(name + ".err")).find("serving on") != std::string::npos || Exited(name).has_value();
    }));
    ASSERT_FALSE(Exited(name).has_value()) << ReadFile(Path(name + ".err"));
    Result client = Run("sh", "-c " + Quote(environment + Quote(EXAMPLE_CLIENT_PATH)));
    EXPECT_EQ(client.status, 0) << client.err;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(Path(name + ".out")).find("close") != std::string::npos; }));
    Signal(name, signal);
    EXPECT_EQ(WaitExit(name), 0) << ReadFile(Path(name + ".err"));
    EXPECT_FALSE(fs::exists(socket)) << "the server did not unregister";
    std::string printed = ReadFile(Path(name + ".out"));
    EXPECT_THAT(printed, HasSubstr("addNumericDomain speed"));
    EXPECT_THAT(printed, HasSubstr("addContradiction CONTRADICTIONTYPE_VIOLATION"));
  }
}

TEST_F(ToolProcessTest, ExampleClientWithoutServerSaysSo) {
  Result client =
      Run("sh", "-c " + Quote("IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) + " " + Quote(EXAMPLE_CLIENT_PATH)));
  EXPECT_EQ(client.status, 1);
  EXPECT_THAT(client.err, HasSubstr("no server: "));
  EXPECT_THAT(client.err, HasSubstr(endpoint_.substr(5)));
}

}  // namespace
}  // namespace chconfigi_tool
