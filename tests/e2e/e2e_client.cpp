// SPDX-License-Identifier: MIT
// Test client: connects, opens a builder, sends the scenario tagged TAG and writes the lines the
// server must have recorded for it to EXPECTED (written whole, then renamed into place).
//
//   chconfigi_e2e_client TAG EXPECTED
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "chconfigi/chconfigi.h"
#include "scenario.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: chconfigi_e2e_client TAG EXPECTED\n";
    return 2;
  }
  try {
    auto service = zyk::iface::chconfigi::IContradictionConfiguration::Connect();
    auto builder = service->openBuilder();
    if (!builder) throw std::runtime_error("openBuilder gave nothing");
    const auto expected = chconfigi_test::RunScenario(*builder, argv[1]);
    const std::string partial = std::string(argv[2]) + ".partial";
    {
      std::ofstream out(partial, std::ios::binary);
      for (const auto& line : expected) out << line << '\n';
    }
    std::filesystem::rename(partial, argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "chconfigi_e2e_client: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
