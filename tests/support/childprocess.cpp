// SPDX-License-Identifier: MIT
#include "childprocess.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <signal.h>
#  include <spawn.h>
#  include <sys/wait.h>
#  include <unistd.h>

#  include <cerrno>
#  include <cstring>
// Starts a child program with its standard input on a pipe and its output and errors going to two
// files, then lets the caller read lines, write input, wait, or end the child. The constructor
// does all the starting and throws if that fails. Running, Wait, ReadLine, Terminate and Kill all
// learn the child's state through Poll, whose stored exit code keeps a finished child from being
// waited for or signalled again. Since output goes to files, the child never blocks on a reader,
// and reading means looking at the file again.
extern char** environ;
#endif

namespace testsupport {

namespace {

// Gives the bytes from `offset` to the present end, or an empty string if the file can't be
// opened. Binary mode keeps offsets equal to byte counts, which ReadLine relies on to advance.
std::string ReadFrom(const std::filesystem::path& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path FreshTemporaryDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  for (;;) {
    auto dir = std::filesystem::temp_directory_path() /
               ("testprocess-" + std::to_string(random()) + "-" + std::to_string(++counter));
    // create_directory returns false when the directory already exists, so a name that is taken
    // leads to another try; other failures throw.
    if (std::filesystem::create_directory(dir)) return dir;
  }
}

#ifdef _WIN32
std::wstring Wide(const std::string& text) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call just measures. With an explicit length no terminator is counted, so the string
  // gets exactly the converted characters.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
  return text;
}

// This process's environment block with `extra` set on top (names compare without case on Windows).
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
  // Keyed by the upper-case name, so that an extra "Path" replaces an inherited "PATH"; the entry
  // itself keeps the spelling given.
  std::map<std::wstring, std::wstring> replaced;
  for (const auto& [name, value] : extra) replaced[Upper(Wide(name))] = Wide(name) + L"=" + Wide(value);
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    const size_t equals = text.find(L'=', 1);  // entries like "=C:=C:\" start with '='
    if (replaced.count(Upper(text.substr(0, equals)))) continue;
    block += text;
    block += L'\0';
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, entry] : replaced) {
    block += entry;
    block += L'\0';
  }
  // Each entry ends with a NUL; this additional one ends the block.
  block += L'\0';
  return block;
}

// The handle is inheritable so that the child can use it as a standard stream. The sharing flags
// let this process open the file for reading while the child still writes it.
HANDLE InheritableFile(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file =
      CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path.string());
  return file;
}
#endif

}  // namespace

// Joins the arguments so that the usual Windows argument parsing splits them back into the same
// strings. An empty argument becomes "" in quotes, as it would vanish otherwise.
std::string WindowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += argument;
      continue;
    }
    line += '"';
    // Counts the backslashes held back until the next character shows how to write them. For a\"b
    // the one backslash before the quote becomes 2 * 1 + 1 = 3, giving "a\\\"b"; in C:\my dir the
    // backslash stays single.
    size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are literal unless a quote follows them; then each one is doubled.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(2 * backslashes, '\\');  // before the closing quote
    line += '"';
  }
  return line;
}

Process::Process(Command command) {
  std::filesystem::path output = command.output;
  // Without a given output path the files go to a directory of this object's own, which the
  // destructor removes; files at a given path are left in place.
  if (output.empty()) {
    temporaryDir_ = FreshTemporaryDir();
    output = temporaryDir_ / "process";
  }
  outputPath_ = output.string() + ".out";
  errorPath_ = output.string() + ".err";
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());

#ifdef _WIN32
  HANDLE out = InheritableFile(outputPath_);
  HANDLE err = InheritableFile(errorPath_);
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childInput = nullptr;
  HANDLE input = nullptr;
  if (!CreatePipe(&childInput, &input, &inherit, 0)) {
    CloseHandle(out);
    CloseHandle(err);
    throw std::runtime_error("cannot create a pipe");
  }
  // Our end stays here, or the child (or any other child) would hold it open and never read EOF.
  SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = out;
  startup.hStdError = err;
  // Kept in a named string because CreateProcessW may write to the command line buffer it gets.
  std::wstring line = Wide(WindowsCommandLine(argv));
  std::wstring environment = EnvironmentBlock(command.environment);
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(command.program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info);
  // Taken before the CloseHandle calls, which could overwrite it.
  const DWORD error = GetLastError();
  // The child has its own copies by now. Keeping the read end open here would hide the child's end
  // from WriteInput.
  CloseHandle(childInput);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    CloseHandle(input);
    throw std::runtime_error("cannot start " + command.program.string() + " (error " + std::to_string(error) + ")");
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  input_ = input;
  id_ = info.dwProcessId;
#else
  // A write to a child that has ended must be an error here, not a signal that ends the test.
  signal(SIGPIPE, SIG_IGN);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("cannot create a pipe");
  // Close-on-exec keeps both ends out of other children, where a stray write end would delay EOF.
  // The copy that dup2 makes on descriptor 0 doesn't carry the flag.
  for (int end : pipeEnds) fcntl(end, F_SETFD, FD_CLOEXEC);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    if (!command.environment.count(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : command.environment) environment.push_back(name + "=" + value);
  // These pointers refer into `argv` and `environment`, so neither vector may change before the
  // spawn.
  std::vector<char*> argvPointers;
  for (auto& argument : argv) argvPointers.push_back(argument.data());
  argvPointers.push_back(nullptr);
  std::vector<char*> environmentPointers;
  for (auto& entry : environment) environmentPointers.push_back(entry.data());
  environmentPointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int result =
      posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, argvPointers.data(), environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[0]);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (result != 0) {
    close(pipeEnds[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(result));
  }
  input_ = pipeEnds[1];
  id_ = pid;
#endif
}

Process::~Process() {
  // Kill waits for the end, so the child has stopped writing before its directory is removed.
  if (Running()) Kill();
  CloseInput();
#ifdef _WIN32
  if (process_) CloseHandle(process_);
#endif
  if (!temporaryDir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(temporaryDir_, ignored);
  }
}

// Polls the output file for a complete line after the last one returned. With "ab\ncd" in the file
// the first call gives "ab" and moves the offset to 3; "cd" stays unread until its line end
// arrives, and the result is empty if the child ends or the limit passes first.
std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Read before looking at the exit status, so that a line written just before exit is not lost.
    const bool ended = !Running();
    const std::string text = ReadFrom(outputPath_, readOffset_);
    const size_t end = text.find('\n');
    if (end != std::string::npos) {
      readOffset_ += end + 1;
      std::string line = text.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (ended || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Process::WriteInput(const std::string& text) {
#ifdef _WIN32
  if (!input_) return false;
  DWORD written = 0;
  return WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
#else
  if (input_ < 0) return false;
  size_t done = 0;
  // write may take just a part of the text, so the loop continues from what was accepted.
  while (done < text.size()) {
    const ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
#endif
}

void Process::CloseInput() {
#ifdef _WIN32
  if (input_) CloseHandle(input_);
  input_ = nullptr;
#else
  if (input_ >= 0) close(input_);
  input_ = -1;
#endif
}

std::optional<int> Process::Poll() {
  // Once waitpid has collected the child, its id may be reused, so the stored code answers from
  // then on.
  if (exitCode_) return exitCode_;
#ifdef _WIN32
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  exitCode_ = static_cast<int>(code);
#else
  int status = 0;
  pid_t result;
  do {
    result = waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return std::nullopt;
  if (result < 0) {
    exitCode_ = -1;  // not our child any more: nothing left to wait for
  } else {
    // A signal shows as its negative number: exit code 3 gives 3, death by SIGKILL gives -9.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
#endif
  return exitCode_;
}

// An empty result means the child still runs after the limit; it is not stopped. waitpid has no
// timeout, so the POSIX branch polls every millisecond.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
#ifdef _WIN32
  if (!exitCode_) WaitForSingleObject(process_, static_cast<DWORD>(limit.count()));
  return Poll();
#else
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Poll()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return exitCode_;
#endif
}

bool Process::Running() { return !Poll().has_value(); }

// Returns without waiting for the end. On POSIX the child can handle SIGTERM and finish its own
// way; on Windows it ends with code 1.
void Process::Terminate() {
  if (!Running()) return;
#ifdef _WIN32
  TerminateProcess(process_, 1);
#else
  kill(static_cast<pid_t>(id_), SIGTERM);
#endif
}

void Process::Kill() {
  if (!Running()) return;
#ifdef _WIN32
  TerminateProcess(process_, 1);
  WaitForSingleObject(process_, INFINITE);
  Poll();
#else
  kill(static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  // Collects the child at once, so that exitCode_ is set on return. If it ended by itself just
  // before the signal, this yields its real exit status.
  while (waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
  }
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
#endif
}

// Reads from the start whatever ReadLine has consumed, and also works while the child runs.
std::string Process::Output() const { return ReadFrom(outputPath_, 0); }
std::string Process::Errors() const { return ReadFrom(errorPath_, 0); }

}  // namespace testsupport
