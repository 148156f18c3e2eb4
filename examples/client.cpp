// SPDX-License-Identifier: MIT
// A complete chconfigi client: connects, opens a builder, describes one small configuration and
// closes it. Every call that gets no reply throws a CallError saying why (IPC2_CALL_FAILURES set to
// "throw" for this process), so the client knows whether its session got through: exit status 1,
// and the reason on standard error, when no server answers, the server gives no builder, or a call
// does not get through (a lost connection, a call timeout, the server's own reason).
//
//   IPC2_ENDPOINT_CHCONFIGI=unix:/tmp/demo.sock ./chconfigi_example_client
#include <chconfigi/chconfigi.h>
#include <ipc2/settings.h>

#include <iostream>
#include <memory>

using namespace zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;

int main() {
  ipc2::Settings settings = ipc2::GetSettings();
  settings.callFailures = ipc2::CallFailures::Throw;  // by default such a call returns as if answered
  ipc2::SetSettings(settings);
  std::shared_ptr<IContradictionConfiguration> service;
  try {
    service = IContradictionConfiguration::Connect();
  } catch (const ipc2::ConnectError& error) {  // nobody listens, refused, bad handshake
    std::cerr << "no server: " << error.what() << std::endl;
    return 1;
  }
  try {
    std::shared_ptr<IBuilder> builder = service->openBuilder();
    if (!builder) {
      std::cerr << "the server gave no builder" << std::endl;
      return 1;
    }
    builder->addNumericDomain("speed", Range(0, 250));
    builder->addSymbolicDomain("colour", SymbolList{"red", "green"});
    builder->addFlaggedSymbolicDomain("gear", SymbolList{"P", "D"}, true);
    builder->addContradiction({NumericPredicate("speed", {Range(1, 250)}), SymbolicPredicate("gear", {"P"})},
                              CONTRADICTIONTYPE_VIOLATION, "moving while parked", "gear P needs speed 0");
    builder->close();
  } catch (const ipc2::CallError& error) {  // the call named here did not get through, nor any after it
    std::cerr << "the configuration did not get through: " << error.what() << std::endl;
    return 1;
  }
  std::cout << "sent one configuration in 5 calls" << std::endl;
  return 0;
}
