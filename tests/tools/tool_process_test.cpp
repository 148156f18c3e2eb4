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

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "chconfigi/description.h"
#include "session.h"

namespace chconfigi_tool {
using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::WaitFor;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the tool, the example programs and a few helper servers as child processes and checks their
// exit status, their output and the files and sockets they leave. The fixture gives each test a
// folder and an endpoint of its own; Run takes a command to its end, and Start puts one in the
// background with a pid file, two output files and a status file under its name. What a test
// learns about a background process comes through such files, polled with WaitFor. A test that
// needs a server therefore waits for its readiness, starts the client, signals the server and then
// reads its status. Expected recordings are computed with ParseSession, Normalise and
// FormatSession, so they follow the normal form automatically.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A line break at the end does not add an empty line: "a\nb\n" and "a\nb" both give two lines, and
// empty text gives none. The tests use this to demand that an error is exactly one line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<int> ReadStatus(const fs::path& file) {
  std::string text = ReadFile(file);
  // The shell creates the status file before echo writes to it, so a reader can find it empty.
  // Only a text ending in a line break is taken as complete; anything else means the process has
  // not finished yet.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // std::stoi stops at the line break, so "141\n" gives 141.
  return std::stoi(text);
}

// What one finished command left behind. A shell status lies between 0 and 255, so the initial -1
// cannot be mistaken for one; Run returns it too when no status was written.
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
    // Two random numbers go into the name so that test processes running at the same time do not
    // share a folder, and with it a socket.
    dir_ = fs::temp_directory_path() / ("chconfigi-tooltest-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(dir_);
    // The socket lies in the test's own folder, so a test can look for the file to see whether a
    // server is registered, and a leftover socket goes with the folder.
    endpoint_ = "unix:" + (dir_ / "s.sock").string();
  }

  // Termination signals go out before any waiting, so all processes shut down side by side. Error
  // output of kill is dropped because a process that already ended is the normal case here.
  void TearDown() override {
    // A server still running (a test failed early) is told to stop, and then the folder goes.
    for (const fs::path& pidFile : pidFiles_)
      if (fs::exists(pidFile)) std::system(("kill -TERM $(cat " + Quote(pidFile.string()) + ") 2>/dev/null").c_str());
    // Waits until every started process has written its status, so that none still writes into the
    // folder while it is being removed. The wait has a deadline, so a process that hangs cannot
    // block the test run for ever.
    for (const fs::path& statusFile : statusFiles_) WaitFor([&] { return ReadStatus(statusFile).has_value(); });
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // turn a passed test into a failed one.
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Runs a command line to its end. `program` is a path, `args` already quoted.
  Result Run(const std::string& program, const std::string& args, const std::string& input = "") {
    // Numbers the files of each run, so several commands in one test do not overwrite each other's
    // output: the first uses in1, out1, err1 and rc1.
    ++runs_;
    std::string n = std::to_string(runs_);
    fs::path in = Path("in" + n), out = Path("out" + n), err = Path("err" + n), rc = Path("rc" + n);
    WriteFile(in, input);
    // The arguments go into the line as they are and the shell splits them; the program and the
    // file names are quoted here. The status is written by a separate echo after the semicolon, so
    // it is recorded for a failing command too, and a command killed by a signal shows as 128 plus
    // the signal number.
    std::string command = Quote(program) + " " + args + " <" + Quote(in.string()) + " >" + Quote(out.string()) + " 2>" +
                          Quote(err.string()) + "; echo $? >" + Quote(rc.string());
    std::system(command.c_str());
    // The return value of std::system would only tell how the final echo went, so the command's
    // own status is read from the file.
    return {ReadStatus(rc).value_or(-1), ReadFile(out), ReadFile(err)};
  }

  Result Tool(const std::string& args, const std::string& input = "") { return Run(CHCONFIGI_TOOL_PATH, args, input); }

  // Starts a command in the background; `name` names its output files (name.out, name.err, name.rc).
  // A single command is started directly, so that its pid file names the program itself; a
  // pipeline is grouped, and its last command reads the pipe.
  void Start(const std::string& name, const std::string& command, bool pipeline = false) {
    fs::path pid = Path(name + ".pid"), rc = Path(name + ".rc");
    // Both files are noted before the launch, so TearDown knows about the process even if the test
    // stops right after this call.
    pidFiles_.push_back(pid);
    statusFiles_.push_back(rc);
    // The outer subshell runs in the background, so the caller is not held up. Inside it the
    // command is also started in the background, because only then does $! give its process id for
    // the pid file; the subshell then waits for that process and writes its status. Standard input
    // comes from /dev/null, and the subshell's own output is discarded.
    std::string line = "(" + (pipeline ? "{ " + command + "; }" : command) + " >" +
                       Quote(Path(name + ".out").string()) + " 2>" + Quote(Path(name + ".err").string()) +
                       " </dev/null & echo $! >" + Quote(pid.string()) + "; wait $!; echo $? >" + Quote(rc.string()) +
                       ") >/dev/null 2>&1 &";
    std::system(line.c_str());
  }

  // Starts `chconfigi serve` on the test's endpoint and waits until it says it serves.
  void StartServer(const std::string& name, const std::string& args) {
    Start(name, Quote(CHCONFIGI_TOOL_PATH) + " serve --endpoint " + Quote(endpoint_) + " " + args);
    // The wait also ends when the server exits, so one that cannot start is reported at once with
    // its own error text instead of after the full deadline. The assertion leaves only this
    // helper, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(Path(name + ".err")).find("serving on") != std::string::npos || Exited(name).has_value();
    }));
    // The wait above ends for either reason; this check tells them apart, since a server that has
    // already exited is no use to the test.
    ASSERT_FALSE(Exited(name).has_value()) << ReadFile(Path(name + ".err"));
  }

  // Empty while the process runs, and its exit status afterwards.
  std::optional<int> Exited(const std::string& name) { return ReadStatus(Path(name + ".rc")); }

  // If the deadline passes, the result is still empty. An empty optional compares unequal to any
  // number, so the callers' comparison with 0 or 1 fails and needs no separate check for a
  // timeout.
  std::optional<int> WaitExit(const std::string& name) {
    WaitFor([&] { return Exited(name).has_value(); });
    return Exited(name);
  }

  void Signal(const std::string& name, const std::string& signal) {
    // The pid file names the program itself for a command started without the pipeline flag, so
    // the signal reaches the program and not a shell around it.
    std::system(("kill -" + signal + " $(cat " + Quote(Path(name + ".pid").string()) + ")").c_str());
  }

  // Starts `chconfigi proxy` from `listen` to the test's endpoint and waits until it listens.
  void StartProxy(const std::string& name, const std::string& listen, const std::string& args) {
    Start(name,
          Quote(CHCONFIGI_TOOL_PATH) + " proxy --listen " + Quote(listen) + " --to " + Quote(endpoint_) + " " + args);
    // Same waiting rule as in StartServer, with the proxy's own readiness text. The server behind
    // it need not exist yet: the proxy reports that it listens before any client has made it
    // connect.
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(Path(name + ".err")).find("forwarding to") != std::string::npos || Exited(name).has_value();
    }));
    ASSERT_FALSE(Exited(name).has_value()) << ReadFile(Path(name + ".err"));
  }

  // A scripted client on `endpoint`; Step gives it one command and returns its answer.
  void StartClient(const std::string& name, const std::string& endpoint) {
    // The command file is created empty before the client starts, so the client finds it and Step
    // can append to it.
    WriteFile(Path(name + ".commands"), "");
    Start(name, "IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint) + " " + Quote(SCRIPTED_CLIENT_PATH) + " " +
                    Quote(Path(name + ".commands").string()));
    // The client prints "connected" once it is through, so both its first output and an early exit
    // end the wait; the next line then tells which of them happened.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(Path(name + ".out")).empty() || Exited(name).has_value(); }));
    ASSERT_EQ(ReadFile(Path(name + ".out")), "connected\n") << ReadFile(Path(name + ".err"));
  }

  std::string Step(const std::string& name, const std::string& command) {
    // An answer is recognised by the number of output lines going up from this count. Commands
    // therefore have to be given one at a time, each waiting for its answer.
    const size_t answers = Lines(ReadFile(Path(name + ".out"))).size();
    // Opened for appending, so the commands given earlier stay in the file. The stream is a
    // temporary and is flushed and closed at the end of the statement, before the wait below
    // begins.
    std::ofstream(Path(name + ".commands"), std::ios::binary | std::ios::app) << command << "\n";
    // "quit" is answered by the exit of the client, not by a line, so its success is read from the
    // exit status.
    if (command == "quit") return WaitExit(name) == 0 ? "quit" : "failed";
    if (!WaitFor([&] { return Lines(ReadFile(Path(name + ".out"))).size() > answers || Exited(name).has_value(); }))
      return "no answer";
    auto lines = Lines(ReadFile(Path(name + ".out")));
    // The wait also ends when the client exits, so the lines are counted again: without a new one
    // the result is "exited" and not some older answer.
    return lines.size() > answers ? lines.back() : "exited";
  }

  fs::path dir_;
  // The endpoint that StartServer serves on and StartProxy forwards to. It is read at each call,
  // so a test can assign another one halfway and start a second server there.
  std::string endpoint_;
  int runs_ = 0;
  // Filled by Start and read by TearDown, which signals the processes listed here and then waits
  // for the matching entries in statusFiles_.
  std::vector<fs::path> pidFiles_;
  std::vector<fs::path> statusFiles_;
};

// Expected: what serve writes for `session` is its normal form.
std::string Normal(const std::string& session) { return FormatSession(Normalise(ParseSession(session))); }

// Ten operations, with integer limits, a reversed range, repeated and empty symbols, empty lists
// and a type given as a number. The first three are all addNumericDomain: a server that stalls
// after two answers stalls in a call of that name, and the proxy's timeout message is compared
// with it.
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

// Takes each file through the whole chain: send parses it and makes the calls, serve records them,
// and the recording has to equal the normal form of the input. Comparing with the normal form and
// not the file is necessary because spacing, field order and an omitted close differ.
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
                                            // Builds the inside of a JSON list; the comma goes
                                            // before every entry except the first, giving
                                            // "s0","s1" and so on up to "s1999".
                                            for (int i = 0; i < 2000; ++i)
                                              symbols += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
                                            return symbols;
                                          }() +
                                          "]}]}"},
      {"many calls",
       [] {
         std::string ops;
         // Three hundred calls with different bounds, (0, 0), (1, -1), (2, -2) and so on, so that
         // a lost, repeated or swapped call changes the recording. The added close makes it 301
         // calls.
         for (int i = 0; i < 300; ++i)
           ops += (i ? "," : "") + std::string(R"({"op": "addNumericDomain", "name": "d", "range": [)") +
                  std::to_string(i) + "," + std::to_string(-i) + "]}";
         return R"({"operations": [)" + ops + "]}";
       }()},
  };
  int round = 0;
  for (const auto& [label, session] : sessions) {
    SCOPED_TRACE(label);
    // Each round needs file names of its own. Under a reused name, the "serving on" line or the
    // exit status of the previous round would satisfy the wait for the new server.
    std::string name = "serve" + std::to_string(++round);
    fs::path received = Path(name + ".json");
    ASSERT_NO_FATAL_FAILURE(StartServer(name, "--once --out " + Quote(received.string())));
    WriteFile(Path(name + ".session"), session);

    Result send = Tool("send " + Quote(Path(name + ".session").string()) + " --endpoint " + Quote(endpoint_));
    EXPECT_EQ(send.status, 0) << send.err;
    // Counted after normalising, because the added close is sent as a call too. The session
    // without operations therefore reports "sent 1 call", the one case that uses the singular.
    size_t calls = Normalise(ParseSession(session)).operations.size();
    EXPECT_EQ(send.out, "sent " + std::to_string(calls) + (calls == 1 ? " call\n" : " calls\n"));

    // With --once the server ends by itself after one session. Waiting for its exit first means
    // the recording is complete when it is read.
    ASSERT_EQ(WaitExit(name), 0) << ReadFile(Path(name + ".err"));
    EXPECT_EQ(ReadFile(received), Normal(session) + "\n");
    EXPECT_FALSE(fs::exists(dir_ / "s.sock")) << "the socket is removed when serve stops";
  }
}

// With a call timeout, a call the server never answered once counted as sent: the tool printed
// "sent N calls" and exited 0 while the server had recorded nothing. Then it said so in two lines,
// the runtime's record (with its own call id and the variable, although --timeout set it) and its own.
TEST_F(ToolProcessTest, SendWhoseCallTimesOutSaysInOneLineHowManyGotThroughAndExitsOne) {
  // While this file is absent, the stalling server holds every builder's call after the first two.
  // Creating it at the end of the test releases the held calls and lets the server finish.
  const fs::path stop = Path("stall.stop");
  Start("stall", "IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) + " " + Quote(STALLING_SERVER_PATH) + " 2 " +
                     Quote(Path("stall.ready").string()) + " " + Quote(stop.string()));
  // The server writes the ready file only after registering, so no client started later can find
  // the endpoint missing.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("stall.ready")) || Exited("stall").has_value(); }));
  ASSERT_TRUE(fs::exists(Path("stall.ready"))) << ReadFile(Path("stall.err"));
  WriteFile(Path("s.json"), kRichSession);
  const size_t total = Normalise(ParseSession(kRichSession)).operations.size();
  // The builder answers two calls, so the third is the one without a reply and two count as
  // answered.
  const std::string line =
      "chconfigi: " + endpoint_ + ": no reply within 300 ms to call 3 of " + std::to_string(total) + " (2 answered)\n";
  const std::string send = " send " + Quote(Path("s.json").string()) + " --endpoint " + Quote(endpoint_);

  struct Case {
    const char* label;
    std::string command;
  };
  // The same limit is given once through the environment and once as an option, and both must
  // produce the identical line. Each send opens a new builder with its own count of two answers,
  // so the second round stalls at call 3 again.
  for (const Case& c : {Case{"the setting", "IPC2_CALL_TIMEOUT_MS=300 " + Quote(CHCONFIGI_TOOL_PATH) + send},
                        Case{"--timeout", Quote(CHCONFIGI_TOOL_PATH) + send + " --timeout 300"}}) {
    SCOPED_TRACE(c.label);
    // Goes through sh -c because the setting is written in front of the program name, which only a
    // shell understands as a variable for that command.
    Result result = Run("sh", "-c " + Quote(c.command));
    EXPECT_EQ(result.status, 1) << result.err;
    // Nothing may be reported as sent on standard output when a call went unanswered.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, line);
  }
  // With --verbose the runtime's record comes too, and the tool's line is the same.
  Result verbose = Tool(send + " --timeout 300 --verbose");
  EXPECT_EQ(verbose.status, 1);
  // The runtime's record comes first and the tool's line second; the fatal check protects the two
  // index accesses that follow.
  ASSERT_EQ(Lines(verbose.err).size(), 2u) << verbose.err;
  EXPECT_THAT(Lines(verbose.err)[0], ::testing::StartsWith("trace: IPC2 zyk::proglibs::ipc2::ClientChannel::Send ("));
  EXPECT_EQ(Lines(verbose.err)[1] + "\n", line);

  // Through a proxy whose --timeout bounds its calls to the server: the proxy says it in one line
  // and closes the client's connection, which the client sees as lost.
  const std::string proxy = "unix:" + Path("p.sock").string();
  // Only the proxy has a time limit here, not the client. What the client reports is therefore the
  // closed connection, and the timeout itself shows in the proxy's error output.
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--timeout 300"));
  Result viaProxy = Tool("send " + Quote(Path("s.json").string()) + " --endpoint " + Quote(proxy));
  EXPECT_EQ(viaProxy.status, 1);
  EXPECT_EQ(viaProxy.err,
            "chconfigi: connection to " + proxy + " lost after 2 of " + std::to_string(total) + " calls\n");
  // The first line is the readiness message, so the second is the one about the timeout. It must
  // be there before the signal, or the closing line could come in its place.
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(Path("proxy.err"))).size() >= 2; }));
  Signal("proxy", "TERM");
  EXPECT_EQ(WaitExit("proxy"), 0);
  const auto lines = Lines(ReadFile(Path("proxy.err")));
  // Readiness, timeout and stop message, and nothing else: a repeated report of the same failure
  // would make a fourth line.
  ASSERT_EQ(lines.size(), 3u) << ReadFile(Path("proxy.err"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("chconfigi: no reply within 300 ms from the server at " + endpoint_ +
                                              " to addNumericDomain; closing the connection of client "));
  // The interrupted session never reached its close call, so it does not count.
  EXPECT_EQ(lines[2], "chconfigi: stopped after 0 sessions");

  WriteFile(stop, "stop\n");
  // The server leaves its main loop only when no call is held any more, so a zero status also
  // shows that the calls held for the earlier clients were released.
  EXPECT_EQ(WaitExit("stall"), 0) << ReadFile(Path("stall.err"));
}

TEST_F(ToolProcessTest, SendReadsStandardInputAndServeWritesToStandardOutput) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--once"));
  // "-" as the file name selects standard input, which Run supplies from a file.
  Result send = Tool("send - --endpoint " + Quote(endpoint_), kRichSession);
  EXPECT_EQ(send.status, 0) << send.err;
  ASSERT_EQ(WaitExit("serve"), 0);
  // Without --out the recording goes to standard output, and the readiness message has to stay out
  // of it, on standard error.
  EXPECT_EQ(ReadFile(Path("serve.out")), Normal(kRichSession) + "\n");
}

TEST_F(ToolProcessTest, SendWithoutServerFailsWithOneLineNamingTheEndpoint) {
  WriteFile(Path("s.json"), kRichSession);
  Result send = Tool("send " + Quote(Path("s.json").string()) + " --endpoint " + Quote(endpoint_));
  // Status 1 stands for a failure at run time, such as a missing server; unusable input or a bad
  // command line gives 2.
  EXPECT_EQ(send.status, 1);
  EXPECT_EQ(send.out, "");
  ASSERT_EQ(Lines(send.err).size(), 1u) << send.err;
  EXPECT_THAT(send.err, HasSubstr(endpoint_));
  EXPECT_THAT(send.err, ::testing::StartsWith("chconfigi: "));
}

// The server runs during all the failing sends and is asked for its recording only at the end. If
// any broken file had led to a completed session, the final comparison would show an extra line.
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
  // All rows write to the same file name, since each send has finished before the next text is
  // stored.
  for (const auto& [label, text] : broken) {
    SCOPED_TRACE(label);
    WriteFile(Path("broken.json"), text);
    Result send = Tool("send " + Quote(Path("broken.json").string()) + " --endpoint " + Quote(endpoint_));
    EXPECT_EQ(send.status, 2);
    EXPECT_EQ(send.out, "");
    ASSERT_EQ(Lines(send.err).size(), 1u) << send.err;
    // The message has to name the file as well as the error, so a user can tell which input is
    // meant.
    EXPECT_THAT(send.err, HasSubstr("broken.json: "));
  }
  Result missing = Tool("send " + Quote(Path("nowhere.json").string()) + " --endpoint " + Quote(endpoint_));
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, HasSubstr("nowhere.json"));
  // A folder was once read until the library threw ("basic_filebuf::underflow error"), exit 1.
  fs::create_directories(Path("folder"));
  Result folder = Tool("send " + Quote(Path("folder").string()) + " --endpoint " + Quote(endpoint_));
  EXPECT_EQ(folder.status, 2);
  EXPECT_EQ(folder.err, "chconfigi: cannot read " + Path("folder").string() + ": it is a folder, not a session file\n");
  // A second session broken on line 2: nothing of the first is sent either.
  WriteFile(Path("broken.json"),
            Normal(kRichSession) + "\n" + R"({"operations": [{"op": "close", "op": "close"}]})" + "\n");
  Result second = Tool("send " + Quote(Path("broken.json").string()) + " --endpoint " + Quote(endpoint_));
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err,
            "chconfigi: " + Path("broken.json").string() + ": line 2: session.operations[0]: duplicate field \"op\"\n");

  // One good session afterwards shows the server is fine and recorded only that one.
  WriteFile(Path("good.json"), kRichSession);
  // Without a session that succeeds, an empty recording would prove little: the server might
  // simply not be recording.
  EXPECT_EQ(Tool("send " + Quote(Path("good.json").string()) + " --endpoint " + Quote(endpoint_)).status, 0);
  // The recording is awaited before the signal, so the server is not asked to stop with the
  // session still unwritten.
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
  // The other tests mostly stop servers with TERM; this one shows that an interrupt leads to the
  // same orderly end, with status 0, the socket removed and a closing message.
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
  // Only after the exit can the output be final, so an empty text then really means that no
  // session was written.
  ASSERT_EQ(WaitExit("serve"), 0);
  EXPECT_EQ(ReadFile(Path("serve.out")), "");

  // The server is gone by now, so the same command has to fail with status 1 and a single line.
  Result alone = Tool("ping --endpoint " + Quote(endpoint_));
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(Lines(alone.err).size(), 1u) << alone.err;
}

TEST_F(ToolProcessTest, DemoSendsTheBundledSessionFromAnyFolderAndExitsZero) {
  // Changing to the root folder first shows that the bundled session is not looked up relative to
  // the working folder. The path is quoted once for the inner shell and the whole line again for
  // sh -c.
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
  // Status 2 marks a command line that cannot be used. The host name in the last row is
  // well-formed as an endpoint and only fails when the connection is tried, so it gives 1. For
  // --timeout the rows test both ends: 0 is just below the range and 2147483648 just above it.
  const std::vector<Case> cases = {
      {"--help", 0, "serve"},
      {"send --help", 0, "standard input"},
      {"--version", 0, "1.0.0"},
      {"", 2, "chconfigi: "},
      {"frobnicate", 2,
       "chconfigi: unknown command \"frobnicate\"; the commands are serve, send, ping, proxy, describe, demo"},
      {"send", 2, "FILE"},
      {"serve --bogus", 2, "--bogus"},
      {"ping --endpoint nonsense", 2, "invalid endpoint \"nonsense\""},
      {"send x.json --endpoint udp:1", 2, "invalid endpoint"},
      {"ping --timeout -5", 2, "--timeout"},
      {"send x.json --timeout soon", 2, "--timeout"},
      {"proxy --listen unix:/tmp/a.sock", 2, "--to"},
      {"proxy --listen unix:/tmp/a.sock --to unix:/tmp/a.sock", 2, "forward to itself"},
      {"proxy --listen nonsense --to unix:/tmp/a.sock", 2, "invalid endpoint \"nonsense\""},
      // A per-user server is not bridged to TCP or TLS unasked.
      {"proxy --listen tcp:127.0.0.1:0 --to unix:/tmp/a.sock", 2,
       "refusing to listen on tcp:127.0.0.1:0 for unix:/tmp/a.sock: that server admits only its own user"},
      {"proxy --listen tls:127.0.0.1:0 --to unix:/tmp/a.sock", 2, "pass --allow-other-users"},
      {"proxy --listen tcp:127.0.0.1:0 --to pipe:somebody", 2, "pass --allow-other-users"},
      {"describe --json --bogus", 2, "--bogus"},
      // The bound of --timeout was once said only as "Value abc not in range 1 to 86400000".
      {"ping --timeout abc", 2,
       "chconfigi: --timeout: MS is a whole number of milliseconds from 1 to 2147483647, not \"abc\""},
      {"ping --timeout 2147483648", 2, "from 1 to 2147483647"},
      {"ping --timeout 0", 2, "from 1 to 2147483647"},
      {"proxy --help", 0, "--listen E REQUIRED"},
      // A host name once said only "not a numeric IP address", while localhost works.
      {"ping --endpoint tcp:nosuchhost.invalid:80", 1,
       "chconfigi: cannot connect to tcp:nosuchhost.invalid:80: \"nosuchhost.invalid\" is not an IP address; HOST is "
       "an IPv4 or [IPv6] address or localhost (host names are not looked up)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result result = Tool(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    // Help and version texts belong on standard output and errors on standard error, so the stream
    // to search depends on the expected status.
    EXPECT_THAT(c.status == 0 ? result.out : result.err, HasSubstr(c.text));
    if (c.status != 0) {
      // Holds for each failing row: an error is one line, without a usage text after it.
      EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
    }
  }
  // The endpoint footer once showed in the help of commands without --endpoint.
  for (const char* command : {"proxy", "demo"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(Tool(std::string(command) + " --help").out, ::testing::Not(HasSubstr("--endpoint")));
  }
  for (const char* command : {"serve", "send", "ping", "describe"}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(Tool(std::string(command) + " --help").out, HasSubstr("Without --endpoint, IPC2_ENDPOINT_CHCONFIGI"));
  }
}

// What the example client sends, in the normal form serve writes.
const char* const kExampleClientSession = R"({"operations": [
  {"op": "addNumericDomain", "name": "speed", "range": [0, 250]},
  {"op": "addSymbolicDomain", "name": "colour", "symbols": ["red", "green"]},
  {"op": "addFlaggedSymbolicDomain", "name": "gear", "symbols": ["P", "D"], "flag": true},
  {"op": "addContradiction",
   "predicates": [{"kind": "numeric", "name": "speed", "ranges": [[1, 250]]}, {"kind": "symbolic", "name": "gear", "symbols": ["P"]}],
   "type": "CONTRADICTIONTYPE_VIOLATION", "firstText": "moving while parked", "secondText": "gear P needs speed 0"},
  {"op": "close"}]})";

// Two sessions from different clients pass through one proxy, and both the proxy and the server
// record. Equal files on both sides show that the proxy neither changes calls nor loses or
// reorders sessions.
TEST_F(ToolProcessTest, ProxyRecordsExactlyWhatTheClientSentAndTheServerReceived) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--out " + Quote(Path("serve.json").string())));
  const std::string proxy = "unix:" + Path("p.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--out " + Quote(Path("proxy.json").string())));

  Result client =
      Run("sh", "-c " + Quote("IPC2_ENDPOINT_CHCONFIGI=" + Quote(proxy) + " " + Quote(EXAMPLE_CLIENT_PATH)));
  EXPECT_EQ(client.status, 0) << client.err;
  WriteFile(Path("rich.json"), kRichSession);
  Result send = Tool("send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(proxy));
  EXPECT_EQ(send.status, 0) << send.err;

  const std::string expected = Normal(kExampleClientSession) + "\n" + Normal(kRichSession) + "\n";
  // Waiting for the exact text, not just for the file, allows for a recording that is still
  // growing when the clients have already finished.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("proxy.json")) == expected; })) << ReadFile(Path("proxy.json"));
  Signal("proxy", "INT");
  EXPECT_EQ(WaitExit("proxy"), 0) << ReadFile(Path("proxy.err"));
  EXPECT_FALSE(fs::exists(Path("p.sock")));
  Signal("serve", "TERM");
  ASSERT_EQ(WaitExit("serve"), 0);
  // Compared only after the server has exited, so this needs no wait of its own.
  EXPECT_EQ(ReadFile(Path("serve.json")), expected);
}

// Asked explicitly, the proxy puts a per-user server on TCP, says so, and forwards.
TEST_F(ToolProcessTest, ProxyBridgesAPerUserServerToTcpOnlyWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--out " + Quote(Path("serve.json").string())));
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The port
  // actually used has to be read from the proxy's output below.
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", "tcp:127.0.0.1:0", "--allow-other-users"));
  const std::string err = ReadFile(Path("proxy.err"));
  EXPECT_THAT(err, HasSubstr("--allow-other-users: whoever reaches tcp:127.0.0.1:"));
  const size_t at = err.find("proxy on tcp:127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string listening = err.substr(at + 9, err.find(' ', at + 9) - (at + 9));
  // The proxy must report the port it was given, since a client cannot connect to port 0.
  ASSERT_THAT(listening, ::testing::Not(::testing::EndsWith(":0")));
  Result client =
      Run("sh", "-c " + Quote("IPC2_ENDPOINT_CHCONFIGI=" + Quote(listening) + " " + Quote(EXAMPLE_CLIENT_PATH)));
  EXPECT_EQ(client.status, 0) << client.err;
  const std::string expected = Normal(kExampleClientSession) + "\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(Path("serve.json")) == expected; })) << ReadFile(Path("serve.json"));
  Signal("proxy", "TERM");
  EXPECT_EQ(WaitExit("proxy"), 0) << ReadFile(Path("proxy.err"));
  Signal("serve", "TERM");
  EXPECT_EQ(WaitExit("serve"), 0);
}

TEST_F(ToolProcessTest, TwoClientsThroughOneProxyKeepTheirOwnSessions) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--out " + Quote(Path("serve.json").string())));
  const std::string proxy = "unix:" + Path("p.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--out " + Quote(Path("proxy.json").string())));
  // Two scripted clients are used because they perform one command at a time, which gives the test
  // full control over how the calls of both sessions interleave.
  ASSERT_NO_FATAL_FAILURE(StartClient("a", proxy));
  ASSERT_NO_FATAL_FAILURE(StartClient("b", proxy));
  // Interleaved: a opens first and closes last.
  EXPECT_EQ(Step("a", "open"), "ok");
  EXPECT_EQ(Step("a", "domain a 1 2"), "ok");
  EXPECT_EQ(Step("b", "open"), "ok");
  EXPECT_EQ(Step("b", "domain b 3 4"), "ok");
  EXPECT_EQ(Step("a", "domain a2 5 6"), "ok");
  EXPECT_EQ(Step("b", "close"), "ok");
  EXPECT_EQ(Step("a", "close"), "ok");
  EXPECT_EQ(Step("a", "quit"), "quit");
  EXPECT_EQ(Step("b", "quit"), "quit");

  // Sessions are written when they are closed, so b comes first although a was opened earlier.
  // Normal adds the close operation that the scripts send as their last command.
  const std::string expected = Normal(R"({"operations": [{"op": "addNumericDomain", "name": "b", "range": [3, 4]}]})") +
                               "\n" +
                               Normal(R"({"operations": [{"op": "addNumericDomain", "name": "a", "range": [1, 2]},
                                {"op": "addNumericDomain", "name": "a2", "range": [5, 6]}]})") +
                               "\n";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("proxy.json")) == expected; })) << ReadFile(Path("proxy.json"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("serve.json")) == expected; })) << ReadFile(Path("serve.json"));
  Signal("proxy", "TERM");
  EXPECT_EQ(WaitExit("proxy"), 0) << ReadFile(Path("proxy.err"));
}

TEST_F(ToolProcessTest, ALostServerEndsTheClientsConnectionAndTheProxyGoesOn) {
  const std::string proxy = "unix:" + Path("p.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--out " + Quote(Path("proxy.json").string())));
  // No server yet: the client's connection is closed, and the proxy says why.
  WriteFile(Path("rich.json"), kRichSession);
  // The proxy accepts the client although no server is there, and then closes the connection. The
  // client sees a failure and the proxy's error output gives the reason.
  Result early = Tool("send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(proxy));
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(Lines(early.err).size(), 1u) << early.err;
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(Path("proxy.err")).find("no server at " + endpoint_) != std::string::npos;
  })) << ReadFile(Path("proxy.err"));

  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--out " + Quote(Path("serve.json").string())));
  ASSERT_NO_FATAL_FAILURE(StartClient("a", proxy));
  EXPECT_EQ(Step("a", "open"), "ok");
  EXPECT_EQ(Step("a", "domain a 1 2"), "ok");
  // KILL cannot be handled, so the server has no chance to unregister or say goodbye. This is the
  // abrupt loss the proxy has to notice.
  Signal("serve", "KILL");
  WaitExit("serve");
  // The answer "lost" shows that the client saw its connection end, and the successful quit after
  // it shows that the client itself kept running.
  EXPECT_EQ(Step("a", "domain b 3 4"), "lost");
  EXPECT_EQ(Step("a", "quit"), "quit");
  // Each failure once came three times: the proxy's trace record, its line and the runtime's
  // record of the failed request; and then a line about the unclosed session.
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(Path("proxy.err")).find("lost the connection to the server at " + endpoint_) != std::string::npos;
  }));
  const auto lines = Lines(ReadFile(Path("proxy.err")));
  // The first line is the readiness message; each of the two failures adds exactly one more.
  ASSERT_EQ(lines.size(), 3u) << ReadFile(Path("proxy.err"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("chconfigi: closing the connection of client .*: no server at .*"));
  EXPECT_THAT(lines[2], ::testing::StartsWith("chconfigi: lost the connection to the server at " + endpoint_ +
                                              " during addNumericDomain; closing the connection of client "));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" (its open sessions are not written)"));

  // A new server on the same endpoint: the proxy serves the next client as before.
  ASSERT_NO_FATAL_FAILURE(StartServer("serve2", "--out " + Quote(Path("serve.json").string())));
  Result send = Tool("send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(proxy));
  EXPECT_EQ(send.status, 0) << send.err;
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(Path("proxy.json")).empty(); }));
  Signal("proxy", "INT");
  EXPECT_EQ(WaitExit("proxy"), 0) << ReadFile(Path("proxy.err"));
  // The first client's open session was never closed, so only the later complete session is in the
  // recording.
  EXPECT_EQ(ReadFile(Path("proxy.json")), Normal(kRichSession) + "\n") << "the lost session is not recorded";
}

TEST_F(ToolProcessTest, AnEmptyBuilderFromTheServerIsAnEmptyBuilderThroughTheProxy) {
  Start("empty", "IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) + " " + Quote(EMPTY_BUILDER_SERVER_PATH) + " " +
                     Quote(Path("stop").string()));
  // Either the readiness text or an early exit ends the wait.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("empty.err")) == "serving\n" || Exited("empty").has_value(); }));
  const std::string proxy = "unix:" + Path("p.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--out " + Quote(Path("proxy.json").string())));
  WriteFile(Path("rich.json"), kRichSession);

  // The builder serves nothing, so its first call gets no reply: the same answer either way.
  const size_t calls = Normalise(ParseSession(kRichSession)).operations.size();
  // The same send goes once straight to the server and once through the proxy. Apart from the
  // endpoint named in it, the message must be identical, so the proxy passes an empty builder on
  // and does not turn it into a lost connection.
  for (const std::string& endpoint : {endpoint_, proxy}) {
    SCOPED_TRACE(endpoint);
    Result send = Tool("send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(endpoint));
    EXPECT_EQ(send.status, 1);
    EXPECT_EQ(send.err,
              "chconfigi: " + endpoint + ": no reply to call 1 of " + std::to_string(calls) + " (0 answered)\n");
  }
  // The client's connection stays up: the server gave an answer, only an empty one.
  Result ping = Tool("ping --endpoint " + Quote(proxy));
  // Ping succeeds because it needs no call on a builder to be answered, which shows that the
  // server and the connection through the proxy still work.
  EXPECT_EQ(ping.status, 0) << ping.err;
  Signal("proxy", "INT");
  EXPECT_EQ(WaitExit("proxy"), 0);
  // No session was completed, so nothing is recorded.
  EXPECT_EQ(ReadFile(Path("proxy.json")), "");
  EXPECT_THAT(ReadFile(Path("proxy.err")), ::testing::Not(HasSubstr("lost the connection")));
  WriteFile(Path("stop"), "");
  EXPECT_EQ(WaitExit("empty"), 0);
}

TEST_F(ToolProcessTest, TheProxyPassesTheServersInterfaceVersionOn) {
  // The end-to-end tests' server, answering the root request with version 1.0.1. It stops at the
  // end of its input, which comes when the file "stop" appears.
  Start("other",
        "while [ ! -e " + Quote(Path("stop").string()) + " ]; do sleep 0.05; done | IPC2_ENDPOINT_CHCONFIGI=" +
            Quote(endpoint_) + " " + Quote(OTHER_VERSION_SERVER_PATH) + " " + Quote(Path("record").string()) + " 1.0.1",
        true);
  // The server is the last command of the pipeline, so its "ready" line ends up in the output file
  // of the whole pipeline.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("other.out")) == "ready\n" || Exited("other").has_value(); }));
  ASSERT_FALSE(Exited("other").has_value()) << ReadFile(Path("other.err"));
  const std::string proxy = "unix:" + Path("p.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, ""));
  // Asked directly or through the proxy, the version has to be the server's 1.0.1. A proxy that
  // answered with its own version would hide the difference from its clients.
  for (const std::string& endpoint : {endpoint_, proxy}) {
    SCOPED_TRACE(endpoint);
    Result ping = Tool("ping --endpoint " + Quote(endpoint));
    EXPECT_EQ(ping.status, 1);
    EXPECT_EQ(ping.err, "chconfigi: " + endpoint + ": the server's interface version 1.0.1 differs from 1.0.0\n");
    Result describe = Tool("describe --json --endpoint " + Quote(endpoint));
    EXPECT_EQ(describe.status, 1);
    // The command reports the mismatch through status 1 but still prints its complete document, so
    // the output can be parsed.
    auto server = nlohmann::json::parse(describe.out)["server"];
    EXPECT_EQ(server["interfaceVersion"], "1.0.1");
    EXPECT_EQ(server["matches"], false);
  }
  // The proxy says it too, on its own standard error.
  EXPECT_THAT(ReadFile(Path("proxy.err")), HasSubstr("Server version differs from client version (1.0.1 != 1.0.0)"));
  Signal("proxy", "TERM");
  EXPECT_EQ(WaitExit("proxy"), 0);
  // Creating the file ends the shell loop, which closes the pipe; the server then reads the end of
  // its input and stops.
  WriteFile(Path("stop"), "");
  EXPECT_EQ(WaitExit("other"), 0);
}

// The expected values come from the library linked into this test, so the table is compared entry
// by entry without being repeated here. Interfaces, operations and arguments have to appear in the
// same order, since they are matched by position.
TEST_F(ToolProcessTest, DescribeGivesTheLibrarysOwnTableAndAsksTheServer) {
  const zyk::iface::chconfigi::ServiceDescription library = zyk::iface::chconfigi::DescribeService();
  Result json = Tool("describe --json");
  ASSERT_EQ(json.status, 0) << json.err;
  auto document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["interfaceVersion"], library.interfaceVersion);
  EXPECT_EQ(document["protocolChecksum"], library.protocolChecksum);
  EXPECT_FALSE(document.contains("server"));
  // The sizes are compared with fatal checks at each level before the loops index both sides.
  ASSERT_EQ(document["interfaces"].size(), library.interfaces.size());
  for (size_t i = 0; i < library.interfaces.size(); ++i) {
    const auto& interface = library.interfaces[i];
    const auto& described = document["interfaces"][i];
    EXPECT_EQ(described["name"], interface.name);
    ASSERT_EQ(described["operations"].size(), interface.operations.size());
    for (size_t j = 0; j < interface.operations.size(); ++j) {
      const auto& operation = interface.operations[j];
      const auto& got = described["operations"][j];
      // Names the operation in any failure below, where the indexes alone would say little.
      SCOPED_TRACE(interface.name + "::" + operation.name);
      EXPECT_EQ(got["name"], operation.name);
      EXPECT_EQ(got["methodId"], operation.methodId);
      ASSERT_EQ(got["arguments"].size(), operation.arguments.size());
      for (size_t k = 0; k < operation.arguments.size(); ++k) {
        EXPECT_EQ(got["arguments"][k]["name"], operation.arguments[k].name);
        EXPECT_EQ(got["arguments"][k]["type"], operation.arguments[k].type);
      }
      EXPECT_EQ(got["results"].size(), operation.results.size());
    }
  }
  Result text = Tool("describe");
  EXPECT_EQ(text.status, 0);
  // The text form starts each operation's line with a number, 7 for this one, followed by its
  // signature.
  EXPECT_THAT(text.out, HasSubstr("7  addContradiction(PredicateList predicates, ContradictionType type"));

  ASSERT_NO_FATAL_FAILURE(StartServer("serve", ""));
  Result asked = Tool("describe --json --endpoint " + Quote(endpoint_));
  ASSERT_EQ(asked.status, 0) << asked.err;
  auto server = nlohmann::json::parse(asked.out)["server"];
  EXPECT_EQ(server["endpoint"], endpoint_);
  EXPECT_EQ(server["interfaceVersion"], "1.0.0");
  EXPECT_EQ(server["matches"], true);
  Signal("serve", "TERM");
  ASSERT_EQ(WaitExit("serve"), 0);
  Result alone = Tool("describe --endpoint " + Quote(endpoint_));
  EXPECT_EQ(alone.status, 1);
  // When a server was asked for and is not there, the text form prints no table at all, so the
  // output cannot be mistaken for a complete answer.
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "chconfigi: no server at " + endpoint_ + "\n");
}

TEST_F(ToolProcessTest, PingAndSendPrintOneJsonDocument) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", ""));
  Result ping = Tool("ping --json --timeout 60000 --endpoint " + Quote(endpoint_));
  ASSERT_EQ(ping.status, 0) << ping.err;
  EXPECT_EQ(Lines(ping.out).size(), 1u);
  auto pinged = nlohmann::json::parse(ping.out);
  EXPECT_EQ(pinged["endpoint"], endpoint_);
  EXPECT_EQ(pinged["interfaceVersion"], "1.0.0");
  EXPECT_EQ(pinged["serverInterfaceVersion"], "1.0.0");
  EXPECT_EQ(pinged["calls"], 9);
  const auto& trips = pinged["roundTripMicroseconds"];
  // The times differ from run to run, so only their order is checked: the minimum must not exceed
  // the median, nor the median the maximum.
  EXPECT_LE(trips["min"].get<int64_t>(), trips["median"].get<int64_t>());
  EXPECT_LE(trips["median"].get<int64_t>(), trips["max"].get<int64_t>());

  WriteFile(Path("rich.json"), kRichSession);
  Result send = Tool("send " + Quote(Path("rich.json").string()) + " --json --endpoint " + Quote(endpoint_));
  ASSERT_EQ(send.status, 0) << send.err;
  auto sent = nlohmann::json::parse(send.out);
  EXPECT_EQ(sent["endpoint"], endpoint_);
  // Counted in the same way as in the text output, with the close call included.
  EXPECT_EQ(sent["calls"], Normalise(ParseSession(kRichSession)).operations.size());
  EXPECT_EQ(sent["file"], Path("rich.json").string());
  EXPECT_TRUE(sent["elapsedMilliseconds"].is_number());
  // In the JSON form a successful send leaves standard error empty.
  EXPECT_EQ(send.err, "");
}

// The man page's example once failed: serve and proxy append one session a line, and send read one
// document ("not JSON: parse error at line 2, column 1").
TEST_F(ToolProcessTest, ARecordingOfTwoSessionsReplaysToAnIdenticalFile) {
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--out " + Quote(Path("serve.json").string())));
  const std::string proxy = "unix:" + Path("p.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--out " + Quote(Path("seen.json").string())));
  WriteFile(Path("rich.json"), kRichSession);
  WriteFile(Path("example.json"), kExampleClientSession);
  // The two sessions go out one after the other, and each send has finished before the next
  // starts, which fixes the order of the lines in the recording.
  for (const char* file : {"rich.json", "example.json"}) {
    Result send = Tool("send " + Quote(Path(file).string()) + " --endpoint " + Quote(proxy));
    ASSERT_EQ(send.status, 0) << send.err;
  }
  const std::string recorded = Normal(kRichSession) + "\n" + Normal(kExampleClientSession) + "\n";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("seen.json")) == recorded; })) << ReadFile(Path("seen.json"));
  Signal("proxy", "TERM");
  EXPECT_EQ(WaitExit("proxy"), 0) << ReadFile(Path("proxy.err"));
  Signal("serve", "TERM");
  EXPECT_EQ(WaitExit("serve"), 0);

  // The recording, sent to a fresh server, gives the same file; each session had a builder of its own.
  endpoint_ = "unix:" + Path("replay.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartServer("replay", "--out " + Quote(Path("replay.json").string())));
  // Ten calls for the first session and five for the second make 15. Both recordings already
  // contain their close, so the replay adds none.
  const size_t calls = Normalise(ParseSession(kRichSession)).operations.size() +
                       Normalise(ParseSession(kExampleClientSession)).operations.size();
  Result replay = Tool("send " + Quote(Path("seen.json").string()) + " --endpoint " + Quote(endpoint_));
  EXPECT_EQ(replay.status, 0) << replay.err;
  // With more than one session in the file, the summary names the number of sessions as well.
  EXPECT_EQ(replay.out, "sent 2 sessions, " + std::to_string(calls) + " calls\n");
  Result json = Tool("send " + Quote(Path("seen.json").string()) + " --json --endpoint " + Quote(endpoint_));
  ASSERT_EQ(json.status, 0) << json.err;
  auto sent = nlohmann::json::parse(json.out);
  EXPECT_EQ(sent["sessions"], 2);
  EXPECT_EQ(sent["calls"], calls);
  // The file has been sent twice, once for each output form, with two sessions each time, so four
  // lines have to arrive before the server is stopped.
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(Path("replay.json"))).size() == 4; }));
  Signal("replay", "TERM");
  EXPECT_EQ(WaitExit("replay"), 0) << ReadFile(Path("replay.err"));
  EXPECT_EQ(ReadFile(Path("replay.json")), recorded + recorded);
}

// `chconfigi serve | head -c 10` once died of SIGPIPE on the second session: exit 141, no word,
// its socket left behind.
TEST_F(ToolProcessTest, ServeIntoAClosedPipeStopsWithOneLineAndRemovesItsSocket) {
  // The reader takes 10 bytes, closes its end and says so; serve's own status and standard error
  // go to files of their own.
  Start("pipe",
        "{ " + Quote(CHCONFIGI_TOOL_PATH) + " serve --endpoint " + Quote(endpoint_) + " 2>" +
            Quote(Path("serve.err").string()) + "; echo $? >" + Quote(Path("serve.status").string()) + "; } | " +
            "{ head -c 10 >" + Quote(Path("head.out").string()) + "; exec 0<&-; echo >" +
            Quote(Path("head.done").string()) + "; }",
        true);
  // The server's error output is redirected inside the pipeline, so StartServer cannot be used and
  // the readiness text is looked for in this file instead.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Path("serve.err")).find("serving on") != std::string::npos; }))
      << ReadFile(Path("serve.err"));
  WriteFile(Path("rich.json"), kRichSession);
  const std::string send = "send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(endpoint_);
  EXPECT_EQ(Tool(send).status, 0);
  // The second session may only be sent once the reader has closed its end of the pipe. Before
  // that the write could still succeed and the failure would come at some later point or not at
  // all.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("head.done")); }));
  EXPECT_EQ(ReadFile(Path("head.out")), Normal(kRichSession).substr(0, 10));

  // The client gets its replies while making the calls, so a recording that cannot be written does
  // not make the send fail.
  EXPECT_EQ(Tool(send).status, 0) << "the client got its replies";
  ASSERT_TRUE(WaitFor([&] { return ReadStatus(Path("serve.status")).has_value(); })) << ReadFile(Path("serve.err"));
  // Status 1 shows that the server ended by itself. A process killed by the broken pipe signal
  // would leave 141, which is 128 plus 13.
  EXPECT_EQ(ReadStatus(Path("serve.status")), 1);
  const auto lines = Lines(ReadFile(Path("serve.err")));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(Path("serve.err"));
  EXPECT_EQ(lines[1],
            "chconfigi: cannot write to standard output: Broken pipe; stopped after 2 sessions, 1 of them "
            "not written");
  EXPECT_FALSE(fs::exists(dir_ / "s.sock")) << "serve unregistered";
  // The status of a pipeline is that of its last command, the reader, which is why the server's
  // status was saved in a separate file above.
  EXPECT_EQ(WaitExit("pipe"), 0);
}

// serve and proxy once said "stopped after 1 session" and exited 0 when that session could not be
// written; the README promises exit status 1.
TEST_F(ToolProcessTest, ServeAndProxyStopAndExitOneWhenASessionCannotBeWritten) {
  // Writing to /dev/full fails with "No space left on device" on Linux; on systems without that
  // device the test is skipped.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  WriteFile(Path("rich.json"), kRichSession);
  const std::string full =
      "chconfigi: cannot write to /dev/full: No space left on device; stopped after 1 session, "
      "not written";
  // The server has to stop after the failed write in both modes, although without --once it would
  // otherwise wait for further sessions.
  for (const char* once : {"--once", ""}) {
    SCOPED_TRACE(once);
    // Gives the names "full--once" and "full", so the second server does not find the output and
    // status files of the first.
    const std::string name = std::string("full") + once;
    ASSERT_NO_FATAL_FAILURE(StartServer(name, std::string("--out /dev/full ") + once));
    Result send = Tool("send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(endpoint_));
    // The replies were sent before the recording failed, so from the client's side the session
    // went through.
    EXPECT_EQ(send.status, 0) << send.err;
    EXPECT_EQ(WaitExit(name), 1);
    const auto lines = Lines(ReadFile(Path(name + ".err")));
    ASSERT_EQ(lines.size(), 2u) << ReadFile(Path(name + ".err"));
    EXPECT_EQ(lines[1], full);
    EXPECT_FALSE(fs::exists(dir_ / "s.sock"));
  }

  ASSERT_NO_FATAL_FAILURE(StartServer("serve", ""));
  // The proxy records for itself, so it is the one that fails here; the server behind it has a
  // working output and stays up until it is told to stop.
  const std::string proxy = "unix:" + Path("p.sock").string();
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--out /dev/full"));
  Result send = Tool("send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(proxy));
  EXPECT_EQ(send.status, 0) << send.err;
  EXPECT_EQ(WaitExit("proxy"), 1);
  const auto lines = Lines(ReadFile(Path("proxy.err")));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(Path("proxy.err"));
  EXPECT_EQ(lines[1], full);
  EXPECT_FALSE(fs::exists(Path("p.sock")));
  Signal("serve", "TERM");
  EXPECT_EQ(WaitExit("serve"), 0);
}

// --json once printed nothing when the command failed.
TEST_F(ToolProcessTest, JsonFailuresPrintOneObjectWithTheErrorAndWhatWasKnown) {
  WriteFile(Path("rich.json"), kRichSession);
  WriteFile(Path("broken.json"), R"({"operations": [{"op": "open"}]})");
  const std::string rich = Quote(Path("rich.json").string());
  // The expected object lists everything that was known when the command failed. Since it is
  // compared as a whole, an additional field fails the row just as a missing one does.
  struct Case {
    const char* label;
    std::string args;
    int status;
    nlohmann::json expected;  // besides "error"
  };
  const std::vector<Case> cases = {
      {"send, no server",
       "send " + rich + " --json --endpoint " + Quote(endpoint_),
       1,
       {{"file", Path("rich.json").string()}, {"endpoint", endpoint_}}},
      {"send, a broken file",
       "send " + Quote(Path("broken.json").string()) + " --json",
       2,
       {{"file", Path("broken.json").string()}}},
      {"send, a folder", "send " + Quote(dir_.string()) + " --json", 2, {{"file", dir_.string()}}},
      {"send, a bad option", "send " + rich + " --json --timeout abc", 2, nlohmann::json::object()},
      {"send, a bad endpoint", "send " + rich + " --json --endpoint nonsense", 2, nlohmann::json::object()},
      {"ping, no server",
       "ping --json --endpoint " + Quote(endpoint_),
       1,
       {{"endpoint", endpoint_}, {"interfaceVersion", "1.0.0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result result = Tool(c.args);
    EXPECT_EQ(result.status, c.status);
    ASSERT_EQ(Lines(result.out).size(), 1u) << result.out;
    auto printed = nlohmann::json::parse(result.out);
    ASSERT_TRUE(printed["error"].is_string());
    // The object's error is the line on standard error.
    EXPECT_EQ("chconfigi: " + printed["error"].get<std::string>() + "\n", result.err);
    // The error text was compared with standard error just before; taking it out leaves exactly
    // the fields the row lists.
    printed.erase("error");
    EXPECT_EQ(printed, c.expected);
  }
  Result describe = Tool("describe --json --endpoint " + Quote(endpoint_));
  EXPECT_EQ(describe.status, 1);
  auto described = nlohmann::json::parse(describe.out);
  // The description itself does not depend on a server, so the document still has the interface
  // version next to the error.
  EXPECT_EQ(described["error"], "no server at " + endpoint_);
  EXPECT_EQ(described["server"]["endpoint"], endpoint_);
  EXPECT_EQ(described["interfaceVersion"], "1.0.0");

  // A call without reply: the calls answered and the server's interface version are known.
  const fs::path stop = Path("stall.stop");
  // Starts the stalling server with two answers per builder, so the failing send stops at call 3
  // with a connection that was otherwise good.
  Start("stall", "IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) + " " + Quote(STALLING_SERVER_PATH) + " 2 " +
                     Quote(Path("stall.ready").string()) + " " + Quote(stop.string()));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Path("stall.ready")) || Exited("stall").has_value(); }));
  Result stalled = Tool("send " + rich + " --json --timeout 200 --endpoint " + Quote(endpoint_));
  EXPECT_EQ(stalled.status, 1);
  auto printed = nlohmann::json::parse(stalled.out);
  EXPECT_THAT(printed["error"].get<std::string>(), HasSubstr("no reply within 200 ms to call 3 of"));
  // Two calls were answered but the session never got to its close, so calls are counted and
  // sessions stay at 0.
  EXPECT_EQ(printed["calls"], 2);
  EXPECT_EQ(printed["sessions"], 0);
  EXPECT_EQ(printed["serverInterfaceVersion"], "1.0.0");
  WriteFile(stop, "stop\n");
  EXPECT_EQ(WaitExit("stall"), 0);
}

// Records once named the build machine's source folders ("GetSettings (/home/.../settings.cpp:22)").
TEST_F(ToolProcessTest, TraceRecordsNameSourcesRelativeToTheTree) {
  // "5s" is not a plain number, so the runtime writes a trace record about it. The trailing space
  // separates the setting from the next word of the command line.
  const std::string setting = "IPC2_CALL_TIMEOUT_MS=5s ";
  // The runtime's default sink, in the example client.
  Result example = Run(
      "sh", "-c " + Quote(setting + "IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) + " " + Quote(EXAMPLE_CLIENT_PATH)));
  EXPECT_THAT(example.err, HasSubstr(" platform/ipc2/src/settings.cpp:"));
  EXPECT_THAT(example.err, ::testing::Not(HasSubstr(CHCONFIGI_SOURCE_DIR)));
  // The tool says the setting in a line of its own, and with --verbose prints the record.
  const std::string ping = Quote(CHCONFIGI_TOOL_PATH) + " ping --endpoint " + Quote(endpoint_);
  Result plain = Run("sh", "-c " + Quote(setting + ping));
  // The first line is the tool's own wording of the setting problem and the second the failure of
  // the command itself; no trace record may appear without the verbose option.
  EXPECT_EQ(plain.err, "chconfigi: IPC2_CALL_TIMEOUT_MS=\"5s\" is not a number; using 0\nchconfigi: no server at " +
                           endpoint_ + "\n");
  Result verbose = Run("sh", "-c " + Quote(setting + ping + " -v"));
  EXPECT_THAT(verbose.err, HasSubstr("trace: IPC2 zyk::proglibs::ipc2::GetSettings (platform/ipc2/src/settings.cpp:"));
  EXPECT_THAT(verbose.err, ::testing::Not(HasSubstr(CHCONFIGI_SOURCE_DIR)));
}

// Listens on a Unix socket and never accepts: the kernel completes the connection, nobody answers.
class SilentListener {
 public:
  // The address is zeroed first and at most one byte less than the field is copied, so the path
  // always ends in a NUL. A step that fails leaves listening_ false through the short-circuit, and
  // the test checks that before relying on the socket.
  explicit SilentListener(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    listening_ =
        fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd_, 4) == 0;
  }
  // Closes only the descriptor. The socket file stays behind and goes with the test folder.
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  // The object owns the descriptor; a copy would close the same number a second time.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return listening_; }

 private:
  // Negative when the socket could not be created; the destructor then has nothing to close.
  int fd_;
  bool listening_ = false;
};

TEST_F(ToolProcessTest, ConnectFailuresSayWhatHappenedOnce) {
  WriteFile(Path("rich.json"), kRichSession);
  Result nobody = Tool("send " + Quote(Path("rich.json").string()) + " --endpoint " + Quote(endpoint_));
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "chconfigi: no server at " + endpoint_ + "\n");

  // Created only after the first send, which needed the endpoint to have no socket at all. From
  // here on a connection succeeds, but no handshake ever follows.
  SilentListener silent((dir_ / "s.sock").string());
  ASSERT_TRUE(silent.listening());
  Result stuck = Tool("ping --timeout 200 --endpoint " + Quote(endpoint_));
  EXPECT_EQ(stuck.status, 1);
  EXPECT_EQ(stuck.err, "chconfigi: cannot connect to " + endpoint_ +
                           ": the server accepted the connection but did not complete the handshake within 200 ms\n");

  Result sendStuck =
      Tool("send " + Quote(Path("rich.json").string()) + " --timeout 200 --endpoint " + Quote(endpoint_));
  // Both commands have to describe the same failure in the same words; nothing in the text depends
  // on which of them was used.
  EXPECT_EQ(sendStuck.err, stuck.err);

  // The proxy's --timeout bounds its own connection to the server; the client is told by a close.
  const std::string proxy = "unix:" + Path("p.sock").string();
  // The limit is given to the proxy and not to the ping below, so the ping ends only because the
  // proxy gives up on the silent server and closes the connection.
  ASSERT_NO_FATAL_FAILURE(StartProxy("proxy", proxy, "--timeout 200"));
  Result viaProxy = Tool("ping --endpoint " + Quote(proxy));
  EXPECT_EQ(viaProxy.status, 1);
  EXPECT_EQ(Lines(viaProxy.err).size(), 1u) << viaProxy.err;
  EXPECT_THAT(ReadFile(Path("proxy.err")), HasSubstr("did not complete the handshake within 200 ms"));
  Signal("proxy", "TERM");
  EXPECT_EQ(WaitExit("proxy"), 0);

  // A negative number is a number, so it has to be reported as out of range. The --timeout option
  // keeps the ping short, since the listener still never answers.
  Result negative = Run("sh", "-c " + Quote("IPC2_CALL_TIMEOUT_MS=-5 " + Quote(CHCONFIGI_TOOL_PATH) +
                                            " ping --timeout 200 --endpoint " + Quote(endpoint_)));
  EXPECT_THAT(negative.err, HasSubstr("IPC2_CALL_TIMEOUT_MS=-5 is out of range"));
  EXPECT_THAT(negative.err, ::testing::Not(HasSubstr("not a number")));
}

TEST_F(ToolProcessTest, SendShowsProgressOnATerminalOnly) {
  // Large by its predicates (calls and predicates count), so that it is quick to send.
  std::string predicates;
  // Six thousand small predicates in one operation make the session large while it remains at two
  // calls, the contradiction and the added close.
  for (int i = 0; i < 6000; ++i) predicates += (i ? "," : "") + std::string(R"({"kind": "plain", "name": "p"})");
  WriteFile(Path("big.json"), R"({"operations": [{"op": "addContradiction", "predicates": [)" + predicates +
                                  R"(], "type": 2, "firstText": "", "secondText": ""}]})");
  ASSERT_NO_FATAL_FAILURE(StartServer("serve", "--out " + Quote(Path("serve.json").string())));
  const std::string send =
      Quote(CHCONFIGI_TOOL_PATH) + " send " + Quote(Path("big.json").string()) + " --endpoint " + Quote(endpoint_);
  // Run sends standard error to a file, which is not a terminal, so no progress may appear in it.
  Result plain = Run("sh", "-c " + Quote(send));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "") << "no progress when standard error is not a terminal";
  EXPECT_EQ(plain.out, "sent 2 calls\n");

  // script(1) gives the command a terminal; what it printed there comes back on standard output.
  Result terminal = Run("script", "-qec " + Quote(send) + " /dev/null");
  EXPECT_EQ(terminal.status, 0) << terminal.out;
  // The carriage return moves back to the start of the line, so each progress text overwrites the
  // one before.
  EXPECT_THAT(terminal.out, HasSubstr("\rchconfigi: sent 2 of 2 calls"));
  EXPECT_THAT(terminal.out, HasSubstr("sent 2 calls"));
  Signal("serve", "TERM");
  EXPECT_EQ(WaitExit("serve"), 0);
}

TEST_F(ToolProcessTest, ExampleServerServesTheExampleClientUntilASignal) {
  std::string environment = "IPC2_ENDPOINT_CHCONFIGI=" + Quote(endpoint_) + " ";
  fs::path socket = dir_ / "s.sock";
  for (const std::string signal : {"TERM", "INT"}) {
    SCOPED_TRACE(signal);
    // The signal is part of the name, so the second server does not find the readiness text and
    // status of the first.
    std::string name = "server-" + signal;
    // env replaces itself with the server, so the pid file still names the process that has to
    // receive the signal.
    Start(name, "env " + environment + Quote(EXAMPLE_SERVER_PATH));
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(Path(name + ".err")).find("serving on") != std::string::npos || Exited(name).has_value();
    }));
    ASSERT_FALSE(Exited(name).has_value()) << ReadFile(Path(name + ".err"));
    Result client = Run("sh", "-c " + Quote(environment + Quote(EXAMPLE_CLIENT_PATH)));
    EXPECT_EQ(client.status, 0) << client.err;
    // The client's exit does not mean that the server has printed its last call yet, so the signal
    // waits for that text.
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
  // Skips the five characters of "unix:", so only the path of the socket has to appear in the
  // message.
  EXPECT_THAT(client.err, HasSubstr(endpoint_.substr(5)));
}

}  // namespace
}  // namespace chconfigi_tool
