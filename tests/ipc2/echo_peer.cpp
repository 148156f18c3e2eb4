// SPDX-License-Identifier: MIT
// Peer process for the runtime's process tests.
//   ipc2_echo_peer server COMPONENT ENDPOINT   serves the echo stub, prints "ready" and the endpoint it
//                                              listens on (port 0 taken), runs until killed
//   ipc2_echo_peer client COMPONENT ENDPOINT   connects, makes 3 objects, prints "ready", waits until killed
// A failure prints the error on standard output and exits with 3.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "echostub.h"

namespace ipc2 = zyk::proglibs::ipc2;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ipc2_echo_peer server|client COMPONENT ENDPOINT\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::string component = argv[2];
  try {
    ipc2::SetEndpoint(component, argv[3]);
    if (mode == "server") {
      echo::EchoServer server;
      server.Register(component);
      std::cout << "ready" << std::endl << server.connector->ListeningEndpoint() << std::endl;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
      }
    }
    auto connector = std::make_shared<ipc2::Connector>();
    auto connection = connector->ConnectImpl(component, "", {"echo"});
    for (int i = 0; i < 3; ++i) {
      if (!connection->Send(echo::MakeRequest(*connection, 0, 'O'), true)) {
        std::cout << "no reply" << std::endl;
        return 3;
      }
    }
    std::cout << "ready" << std::endl;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    return 3;
  }
}
