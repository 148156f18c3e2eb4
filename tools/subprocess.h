// SPDX-License-Identifier: MIT
// Starting the tool again as a child process, directly and without a shell (posix_spawnp on POSIX,
// CreateProcessW on Windows), so that no argument is ever read by a command interpreter.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace chconfigi_tool {

// Arguments in the system's own string type (std::wstring on Windows), so paths pass unchanged.
using NativeArguments = std::vector<std::filesystem::path::string_type>;

// The running program, to start it again: its module's path on Windows, else `argv0` (looked up in
// PATH when it has no slash).
std::filesystem::path ThisProgram(const std::string& argv0);

// Runs `arguments` (the program first) and waits for it. Returns its exit status, or -1 when it could
// not be started or ended by a signal.
int RunAndWait(const NativeArguments& arguments);

// The Windows command line that CommandLineToArgvW and the C runtime split back into `arguments`.
std::wstring WindowsCommandLine(const std::vector<std::wstring>& arguments);

}  // namespace chconfigi_tool
