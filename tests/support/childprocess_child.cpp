// SPDX-License-Identifier: MIT
// The child the process runner's tests start:
//   testsupport_process_child args ARG...   one line per argument, each between [ and ]
//   testsupport_process_child env NAME...   one line per variable: its value, or "(unset)"
//   testsupport_process_child echo           copies standard input to standard output, line by line
//   testsupport_process_child exit CODE TEXT writes TEXT to standard error without a line end, exits with CODE
//   testsupport_process_child hang           writes "ready", then runs until it is ended
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << '[' << argv[i] << "]\n";
  } else if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      std::cout << (value ? value : "(unset)") << '\n';
    }
  } else if (mode == "echo") {
    for (std::string line; std::getline(std::cin, line);) std::cout << line << std::endl;
  } else if (mode == "exit" && argc > 3) {
    std::cerr << argv[3];
    return std::atoi(argv[2]);
  } else if (mode == "hang") {
    std::cout << "ready" << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  } else {
    std::cerr << "usage: testsupport_process_child args|env|echo|exit|hang ...\n";
    return 2;
  }
  return 0;
}
