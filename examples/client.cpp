// SPDX-License-Identifier: MIT
// A complete chconfigi client: connects, opens a builder, describes one small configuration and
// closes it. Exit status 1 when no server answers or the server gives no builder.
//
//   IPC2_ENDPOINT_CHCONFIGI=unix:/tmp/demo.sock ./chconfigi_example_client
#include <chconfigi/chconfigi.h>

#include <iostream>
#include <memory>

using namespace zyk::iface::chconfigi;

int main() {
  std::shared_ptr<IContradictionConfiguration> service;
  try {
    service = IContradictionConfiguration::Connect();
  } catch (const zyk::proglibs::ipc2::ConnectError& error) {  // nobody listens, refused, bad handshake
    std::cerr << "no server: " << error.what() << std::endl;
    return 1;
  }
  std::shared_ptr<IBuilder> builder = service->openBuilder();
  if (!builder) {  // the connection was lost, or the server's openBuilder failed
    std::cerr << "the server gave no builder" << std::endl;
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
}
