// SPDX-License-Identifier: MIT
// The connector of the service: one per process, made when the library is loaded. A client's
// Connect opens a connection and shakes hands with the root request (the server answers with its
// root object and its interface version); a server's RegisterServer hands the runtime a factory
// that makes the root stub of every connecting client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chconfigi/brokers.h"
#include "chconfigi/icontradictionconfiguration.h"
#include "ipc2/connector.h"

namespace zyk::iface::chconfigi {

// The interface version the client compares with the server's (a copy of kInterfaceVersion).
extern const std::string kConnectorInterfaceVersion;

class IContradictionConfigurationConnector final : public zyk::proglibs::ipc2::Connector {
 public:
  IContradictionConfigurationConnector();
  ~IContradictionConfigurationConnector() override;

  // `target` overrides the endpoint when not empty. Throws the runtime's ConnectError when no
  // connection can be made or the server answers the root request with nothing. A server of
  // another interface version is reported through the trace facility; its root object is still
  // returned.
  std::shared_ptr<IContradictionConfiguration> Connect(const std::string& target,
                                                       std::shared_ptr<InterfaceBrokers> brokers);
  std::shared_ptr<IContradictionConfiguration> Connect(std::shared_ptr<InterfaceBrokers> brokers);
  void RegisterServer(std::shared_ptr<IContradictionConfiguration> implementation, bool flag,
                      std::shared_ptr<InterfaceBrokers> brokers);
  void UnregisterServer();

  // The registered implementation, or empty.
  std::shared_ptr<IContradictionConfiguration> ServerInstance() const { return serverInstance_; }

 private:
  std::shared_ptr<IContradictionConfiguration> serverInstance_;
};

// The process-wide connector.
const std::shared_ptr<IContradictionConfigurationConnector>& TheConnector();

}  // namespace zyk::iface::chconfigi
