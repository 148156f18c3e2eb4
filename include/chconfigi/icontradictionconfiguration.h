// SPDX-License-Identifier: MIT
// IContradictionConfiguration: the root object of the service, and the service's entry points.
//
// Client:
//   std::shared_ptr<IContradictionConfiguration> service = IContradictionConfiguration::Connect();
//   std::shared_ptr<IBuilder> builder = service->openBuilder();
//
// Server: derive from the interface and register a shared pointer to yourself:
//   class Service : public IContradictionConfiguration, public std::enable_shared_from_this<Service> {
//    public:
//     std::shared_ptr<IBuilder> openBuilder() override { return std::make_shared<MyBuilder>(); }
//     void start() { RegisterServer(shared_from_this()); }
//     void stop() { UnregisterServer(); }
//   };
//
// Connect throws the runtime's ConnectError when no server answers. A server of another interface
// version is reported through the trace facility, and Connect still returns its proxy. openBuilder
// on a lost connection makes a fatal report and returns an empty pointer.
#pragma once

#include <memory>

#include "chconfigi/export.h"
#include "chconfigi/ibuilder.h"

namespace zyk::iface::chconfigi {

struct InterfaceBrokers;

class CHCONFIGI_API IContradictionConfiguration {
 public:
  virtual std::shared_ptr<IBuilder> openBuilder() = 0;
  virtual ~IContradictionConfiguration();

  // Opens a connection to the server and returns its root object.
  static std::shared_ptr<IContradictionConfiguration> Connect();
  // As Connect, with the caller's brokers making every proxy of the connection.
  static std::shared_ptr<IContradictionConfiguration> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Serves `implementation` to every client that connects, until UnregisterServer.
  static void RegisterServer(std::shared_ptr<IContradictionConfiguration> implementation);
  static void RegisterServerUsingBrokers(std::shared_ptr<IContradictionConfiguration> implementation,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  static void UnregisterServer();
};

}  // namespace zyk::iface::chconfigi
