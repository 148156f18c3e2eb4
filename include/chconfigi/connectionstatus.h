// SPDX-License-Identifier: MIT
// The connection behind a proxy: whether it is up, where it goes, the server's interface version and,
// once it ended, why. For a client that must know whether its calls got through when they return
// normally (IPC2_CALL_FAILURES=return, the default), and when the server goes away between calls.
//
//   auto service = IContradictionConfiguration::Connect();
//   OnConnectionLost(service, [](const std::string& reason) { std::cerr << "lost: " << reason << "\n"; });
//   ...
//   ConnectionStatus status = ConnectionStatusOf(builder);
//   if (!status.connected) std::cerr << status.endpoint << ": " << status.lostReason << "\n";
//
// Both take a proxy made by this library (Connect, openBuilder); an empty pointer or a local object
// throws std::invalid_argument.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chconfigi/export.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/icontradictionconfiguration.h"

namespace zyk::iface::chconfigi {

struct ConnectionStatus {
  bool connected = false;
  std::string endpoint;                // "unix:/path", "tcp:HOST:PORT", "tls:...", "pipe:..."
  std::string serverInterfaceVersion;  // what the server's root reply said
  std::string lostReason;              // why the connection ended; empty while connected
};

CHCONFIGI_API ConnectionStatus ConnectionStatusOf(const std::shared_ptr<IContradictionConfiguration>& proxy);
CHCONFIGI_API ConnectionStatus ConnectionStatusOf(const std::shared_ptr<IBuilder>& proxy);

// Runs `callback` once, on a runtime thread, when the connection of the proxy is lost (at once if it
// is lost already), with the reason ConnectionStatus::lostReason gives. Until then a runtime thread
// watches the connection, so that a server that goes away between calls is noticed without a call.
// The callback must not hold the proxy (a weak pointer may), or the connection stays open as long
// as it is not lost.
CHCONFIGI_API void OnConnectionLost(const std::shared_ptr<IContradictionConfiguration>& proxy,
                                    std::function<void(const std::string& reason)> callback);

}  // namespace zyk::iface::chconfigi
