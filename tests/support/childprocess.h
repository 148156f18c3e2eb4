// SPDX-License-Identifier: MIT
// A child process for the end-to-end tests (POSIX): standard output read line by line, standard
// error into a file when one is given, extra environment variables; killed when dropped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

class ChildProcess {
 public:
  // `environment` holds NAME=VALUE entries added to (and overriding) this process's environment.
  explicit ChildProcess(std::vector<std::string> args, std::vector<std::string> environment = {},
                        const std::string& errorFile = "") {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      bool overridden = false;
      for (const auto& added : environment) {
        overridden = overridden || text.substr(0, text.find('=') + 1) == added.substr(0, added.find('=') + 1);
      }
      if (!overridden) {
        environment.push_back(text);
      }
    }
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    if (!errorFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    output_ = fdopen(pipeEnds[0], "r");
    if (result != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Kill();
    fclose(output_);
  }

  // The next line of output, "" at the end. Blocks until the child writes or exits.
  std::string Line() {
    char buffer[4096];
    if (!fgets(buffer, sizeof(buffer), output_)) {
      return "";
    }
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    }
    return line;
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

}  // namespace testsupport
