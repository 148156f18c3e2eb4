// SPDX-License-Identifier: MIT
// The smallest complete chconfigi client: connects, opens a builder, describes one small
// configuration and closes it.
//
//   IPC2_ENDPOINT_CHCONFIGI=unix:/tmp/demo.sock ./chconfigi_example_client
#include <chconfigi/chconfigi.h>
#include <ipc2/error.h>

#include <iostream>
#include <memory>

using namespace zyk::iface::chconfigi;

int main() {
  try {
    std::shared_ptr<IContradictionConfiguration> service = IContradictionConfiguration::Connect();
    std::shared_ptr<IBuilder> builder = service->openBuilder();
    if (!builder) {  // the connection was lost before the server answered
      std::cerr << "the server went away" << std::endl;
      return 1;
    }
    builder->addNumericDomain("speed", Range(0, 250));
    builder->addSymbolicDomain("colour", SymbolList{"red", "green"});
    builder->addFlaggedSymbolicDomain("gear", SymbolList{"P", "D"}, true);
    builder->addContradiction({NumericPredicate("speed", {Range(1, 250)}), SymbolicPredicate("gear", {"P"})},
                              CONTRADICTIONTYPE_VIOLATION, "moving while parked", "gear P needs speed 0");
    builder->close();
    std::cout << "sent one configuration in 5 calls" << std::endl;
    return 0;
  } catch (const zyk::proglibs::ipc2::ConnectError& error) {
    std::cerr << "no server: " << error.what() << std::endl;
    return 1;
  }
}
