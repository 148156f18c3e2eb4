// SPDX-License-Identifier: MIT
// A child process for tests, on POSIX and on Windows: started from a program and its arguments
// directly (no shell), with extra environment variables; its standard output and standard error go to
// files, its standard input is a pipe the test writes to. Every wait has a bound.
//
//   testsupport::Process server({.program = SERVER_PATH, .arguments = {"--quiet"},
//                                .environment = {{"IPC2_ENDPOINT_X", endpoint}}});
//   ASSERT_EQ(server.ReadLine(), "ready") << server.Errors();
//   server.WriteInput("stop\n");
//   EXPECT_EQ(server.Wait(), 0);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Long enough for a sanitizer build on a busy machine; tests never depend on it being short.
inline constexpr std::chrono::milliseconds kProcessWait = std::chrono::seconds(60);

struct Command {
  std::filesystem::path program = {};
  std::vector<std::string> arguments = {};
  // Set in the child on top of this process's environment (an empty value sets the variable empty).
  std::map<std::string, std::string> environment = {};
  // The child writes `output`.out and `output`.err; when empty, files in a fresh temporary folder
  // that is removed with the Process.
  std::filesystem::path output = {};
};

// A running child. Not copyable; destroying it kills the child if it still runs and reaps it.
// Not thread-safe: one thread drives a Process.
class Process {
 public:
  // Throws std::runtime_error when the program cannot be started.
  explicit Process(Command command);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next whole line the child wrote to its standard output, without its line end; nullopt
  // when none comes within `limit` or the child ended without writing one.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kProcessWait);

  // Writes to the child's standard input; false once the child stopped reading.
  bool WriteInput(const std::string& text);
  // Closes the child's standard input, so that it reads end of file.
  void CloseInput();

  // The exit code once the child has ended, waiting up to `limit`; nullopt while it still runs.
  // A POSIX child ended by a signal gives minus the signal number.
  std::optional<int> Wait(std::chrono::milliseconds limit = kProcessWait);

  // Asks the child to end (SIGTERM on POSIX; on Windows, where a console child has no such request,
  // the same as Kill), without waiting.
  void Terminate();
  // Ends the child at once (SIGKILL, TerminateProcess) and reaps it.
  void Kill();

  bool Running();
  int64_t Id() const { return id_; }

  // What the child wrote so far.
  std::string Output() const;
  std::string Errors() const;
  std::filesystem::path OutputPath() const { return outputPath_; }
  std::filesystem::path ErrorPath() const { return errorPath_; }

 private:
  std::optional<int> Poll();

  std::filesystem::path temporaryDir_;
  std::filesystem::path outputPath_;
  std::filesystem::path errorPath_;
  size_t readOffset_ = 0;
  int64_t id_ = -1;
  std::optional<int> exitCode_;
#ifdef _WIN32
  void* process_ = nullptr;
  void* input_ = nullptr;
#else
  int input_ = -1;
#endif
};

// The command line Windows programs split back into `arguments` (the rules of CommandLineToArgvW
// and of the C runtime): each argument quoted where needed, backslashes before quotes doubled.
std::string WindowsCommandLine(const std::vector<std::string>& arguments);

}  // namespace testsupport
