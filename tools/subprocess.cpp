// SPDX-License-Identifier: MIT
#include "subprocess.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <spawn.h>
#  include <sys/wait.h>

#  include <cerrno>
extern char** environ;
#endif

namespace chconfigi_tool {

std::wstring WindowsCommandLine(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    // An empty argument takes the quoted path too and comes out as "", since it would otherwise
    // vanish from the line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += argument;
      continue;
    }
    // Inside quotes, backslashes are literal except before a quote (and the closing quote), where
    // each one is doubled and the quote itself escaped.
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : argument) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Before a quote, n backslashes become 2n+1: a\"b is written as "a\\\"b". Before other
      // characters the count stays as it was, so paths keep single separators.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

#if defined(_WIN32)

std::filesystem::path ThisProgram(const std::string& argv0) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::filesystem::path(argv0);
    // A truncated path returns the full buffer size, so only a smaller length is complete;
    // otherwise the buffer doubles and the call is repeated.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

int RunAndWait(const NativeArguments& arguments) {
  // CreateProcessW may write into its command line, so it gets this local, modifiable string.
  std::wstring line = WindowsCommandLine(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(arguments.front().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return -1;
  }
  // The thread handle is not needed, but the process handle must stay open until the exit code is
  // read.
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &status) != 0;
  CloseHandle(process.hProcess);
  return known ? static_cast<int>(status) : -1;
}

#else

std::filesystem::path ThisProgram(const std::string& argv0) { return argv0; }

int RunAndWait(const NativeArguments& arguments) {
  std::vector<char*> argv;
  // The pointers borrow the strings in `arguments`, which must stay unchanged until the spawn
  // returns.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal handler can interrupt the wait with EINTR; without the retry the child's status would
  // be lost and the child left unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

}  // namespace chconfigi_tool
