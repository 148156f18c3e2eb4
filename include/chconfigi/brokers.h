// SPDX-License-Identifier: MIT
// Interface brokers: the replaceable factories of proxies and stubs. Derive from InterfaceBroker,
// override the factories to change, and hand the brokers to ConnectUsingBrokers or
// RegisterServerUsingBrokers; every proxy and stub made for that connection or registration then
// comes from your broker.
//
//   struct MyBroker : InterfaceBroker {
//     std::shared_ptr<IProxy> makeBuilderProxy(int32_t id, std::shared_ptr<ConnectionHandler> c,
//                                              std::shared_ptr<InterfaceBrokers> b) override;
//   };
//   auto brokers = MakeInterfaceBrokers();
//   brokers->broker = std::make_unique<MyBroker>();
//   auto service = IContradictionConfiguration::ConnectUsingBrokers(brokers);
//
// The broker is read each time a factory is called, so replacing it changes what is made from then
// on; objects already made keep their classes. A broker keeps no state and may serve any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "chconfigi/export.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/icontradictionconfiguration.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/proxystub.h"

namespace zyk::iface::chconfigi {

struct InterfaceBrokers;

class CHCONFIGI_API InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();

  virtual std::shared_ptr<zyk::proglibs::ipc2::IProxy> makeBuilderProxy(
      int32_t objectId, std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<zyk::proglibs::ipc2::IStub> makeBuilderStub(
      void* objectAddress, int32_t objectId, std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IBuilder> implementation);
  virtual std::shared_ptr<IBuilder> getBuilderInstance(std::shared_ptr<zyk::proglibs::ipc2::IStub> stub);
  virtual std::shared_ptr<zyk::proglibs::ipc2::IProxy> makeContradictionConfigurationProxy(
      int32_t objectId, std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<zyk::proglibs::ipc2::IStub> makeContradictionConfigurationStub(
      void* objectAddress, int32_t objectId, std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IContradictionConfiguration> implementation);
  virtual std::shared_ptr<IContradictionConfiguration> getContradictionConfigurationInstance(
      std::shared_ptr<zyk::proglibs::ipc2::IStub> stub);
};

// Shared by the caller and every proxy, stub and factory made with it; owns its broker.
struct InterfaceBrokers {
  std::unique_ptr<InterfaceBroker> broker;
};

// A new InterfaceBrokers holding a new default InterfaceBroker; nothing is shared between calls.
CHCONFIGI_API std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace zyk::iface::chconfigi
