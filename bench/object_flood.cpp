// SPDX-License-Identifier: MIT
// A client that makes a server hold as many builders as it will: CONNECTIONS connections at once,
// each opening BUILDERS builders and holding every one it gets, then waiting for a line on standard
// input before it lets go. For measuring what such a flood costs the server (README, Limits):
//
//   IPC2_ENDPOINT_CHCONFIGI=unix:/tmp/s.sock chconfigi_object_flood 8 200000
//   -> "opened 262144 of 1600000 builders" once all are done, then waits
#include <chconfigi/chconfigi.h>
#include <trace/trace.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zyk::iface::chconfigi;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: chconfigi_object_flood CONNECTIONS BUILDERS" << std::endl;
    return 2;
  }
  const int connections = std::atoi(argv[1]);
  const int builders = std::atoi(argv[2]);
  // Unanswered openBuilder calls are the point here: their reports would flood standard error.
  trace_set_sink([](const trace_record*, void*) {}, nullptr);
  std::vector<std::shared_ptr<IContradictionConfiguration>> services(connections);
  std::vector<std::vector<std::shared_ptr<IBuilder>>> held(connections);
  std::atomic<long> opened{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      services[c] = IContradictionConfiguration::Connect();
      for (int i = 0; i < builders; ++i) {
        if (auto builder = services[c]->openBuilder()) {
          held[c].push_back(std::move(builder));
          ++opened;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::cout << "opened " << opened << " of " << static_cast<long>(connections) * builders << " builders" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
