// SPDX-License-Identifier: MIT
// Prints the settings this process gets from its environment, one "name value" line each, then the
// endpoint of CHCONFIGI ("endpoint TEXT" or "endpoint error: ..."), then every trace record the
// runtime wrote while reading them ("warning MESSAGE").
#include <iostream>
#include <string>
#include <vector>

#include "ipc2/error.h"
#include "ipc2/settings.h"
#include "trace/trace.h"

namespace ipc2 = zyk::proglibs::ipc2;

// Reads the runtime's settings and one endpoint in a process of its own and writes them to
// standard output as text for a parent to parse. A trace sink collects messages in a vector while
// GetSettings and ResolveEndpoint run, and they are printed last. The first space in a line ends
// its name, so a value may hold spaces or be empty.
int main() {
  std::vector<std::string> warnings;
  trace_set_level(2);
  // Set before the settings are read, or the records of that reading would not reach the vector.
  // The lambda captures nothing and gets the vector through the context pointer.
  trace_set_sink([](const trace_record* record,
                    void* context) { static_cast<std::vector<std::string>*>(context)->push_back(record->message); },
                 &warnings);
  const ipc2::Settings settings = ipc2::GetSettings();
  std::cout << "maxFrameBytes " << settings.maxFrameBytes << '\n'
            << "handshakeTimeoutMs " << settings.handshakeTimeoutMs << '\n'
            << "maxConnections " << settings.maxConnections << '\n'
            << "maxHandshakes " << settings.maxHandshakes << '\n'
            << "maxHandshakesPerAddress " << settings.maxHandshakesPerAddress << '\n'
            << "callTimeoutMs " << settings.callTimeoutMs << '\n'
            << "maxConnectionObjects " << settings.maxConnectionObjects << '\n'
            << "maxServerObjects " << settings.maxServerObjects << '\n'
            << "workerStackBytes " << settings.workerStackBytes << '\n'
            << "allowRemote " << settings.allowRemote << '\n'
            << "allowLowerIntegrity " << settings.allowLowerIntegrity << '\n'
            << "tlsCert " << settings.tlsCert << '\n'
            << "tlsKey " << settings.tlsKey << '\n'
            << "tlsCa " << settings.tlsCa << '\n'
            << "tlsPeerName " << settings.tlsPeerName << '\n'
            << "tlsCrl " << settings.tlsCrl << '\n'
            << "callFailures " << (settings.callFailures == ipc2::CallFailures::Throw ? "throw" : "return") << '\n'
            << "revealExceptions " << settings.revealExceptions << '\n';
  try {
    const std::string endpoint = ipc2::ResolveEndpoint("CHCONFIGI");
    std::cout << "endpoint " << endpoint << '\n';
  } catch (const ipc2::Error& error) {
    // A refused endpoint is reported as text and the exit code stays 0, so the caller can compare
    // the message.
    std::cout << "endpoint error: " << error.what() << '\n';
  }
  // Unhooked while the vector the sink points to is still alive.
  trace_set_sink(nullptr, nullptr);
  for (const std::string& warning : warnings) std::cout << "warning " << warning << '\n';
  return 0;
}
