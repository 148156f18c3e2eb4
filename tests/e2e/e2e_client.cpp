// SPDX-License-Identifier: MIT
// Test client: reads commands on standard input, one a line, and answers each on standard output, so
// that a test can drive it step by step against a server that changes in between.
//
//   connect    connects to the service                              -> "connected" or "error: ..."
//   open       opens a builder on the root object it holds          -> "opened" or "no builder"
//   play TAG   plays testsupport::FullScript(TAG) on that builder   -> "played"
//   drop       lets go of the builder and of the root object        -> "dropped"
//
// Exits 0 at the end of its input; 1 when a command fails in a way it cannot answer.
#include <iostream>
#include <memory>
#include <string>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"

namespace cc = zyk::iface::chconfigi;

int main() {
  std::shared_ptr<cc::IContradictionConfiguration> service;
  std::shared_ptr<cc::IBuilder> builder;
  try {
    for (std::string command; std::getline(std::cin, command);) {
      if (command == "connect") {
        try {
          service = cc::IContradictionConfiguration::Connect();
          std::cout << (service ? "connected" : "error: no root object") << std::endl;
        } catch (const std::exception& error) {
          std::cout << "error: " << error.what() << std::endl;
        }
      } else if (command == "open" && service) {
        builder = service->openBuilder();
        std::cout << (builder ? "opened" : "no builder") << std::endl;
      } else if (command.rfind("play ", 0) == 0 && builder) {
        testsupport::Play(*builder, testsupport::FullScript(command.substr(5)));
        std::cout << "played" << std::endl;
      } else if (command == "drop") {
        builder.reset();
        service.reset();
        std::cout << "dropped" << std::endl;
      } else {
        std::cout << "cannot do now: " << command << std::endl;
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "chconfigi_e2e_client: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
