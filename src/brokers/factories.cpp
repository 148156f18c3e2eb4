// SPDX-License-Identifier: MIT
#include "brokers/factories.h"

#include <stdexcept>
#include <utility>

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

// The factories below call this when they run, not when they are made, so null brokers pass
// through a Make function unnoticed and throw only once a stub or proxy is wanted. The reference
// carries no ownership: use it at once, and don't keep it across a change of `brokers->broker`.
InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers) {
  if (!brokers || !brokers->broker) {
    throw std::invalid_argument("chconfigi: the InterfaceBrokers holds no InterfaceBroker");
  }
  return *brokers->broker;
}

ipc2::StubFactory MakeBuilderStubFactory(std::shared_ptr<IBuilder> implementation,
                                         std::shared_ptr<InterfaceBrokers> brokers) {
  return [implementation = std::move(implementation), brokers = std::move(brokers)](
             void* objectAddress, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) {
    // `brokers` and `implementation` are const captures, so they are passed as copies and the same
    // factory can run again for another connection. `connection` is this call's own parameter and
    // may be moved.
    return BrokerOf(brokers).makeBuilderStub(objectAddress, objectId, std::move(connection), brokers, implementation);
  };
}

ipc2::StubFactory MakeContradictionConfigurationStubFactory(std::shared_ptr<IContradictionConfiguration> implementation,
                                                            std::shared_ptr<InterfaceBrokers> brokers) {
  // The captured share keeps the implementation alive for as long as the factory exists, even
  // after the connector has dropped its own.
  return [implementation = std::move(implementation), brokers = std::move(brokers)](
             void* objectAddress, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) {
    return BrokerOf(brokers).makeContradictionConfigurationStub(objectAddress, objectId, std::move(connection), brokers,
                                                                implementation);
  };
}

ipc2::ProxyFactory MakeBuilderProxyFactory(std::shared_ptr<InterfaceBrokers> brokers) {
  // No implementation is captured here, unlike in the stub factories: a proxy is made from just
  // the object id, the connection and the brokers.
  return [brokers = std::move(brokers)](int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) {
    return BrokerOf(brokers).makeBuilderProxy(objectId, std::move(connection), brokers);
  };
}

ipc2::ProxyFactory MakeContradictionConfigurationProxyFactory(std::shared_ptr<InterfaceBrokers> brokers) {
  return [brokers = std::move(brokers)](int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) {
    return BrokerOf(brokers).makeContradictionConfigurationProxy(objectId, std::move(connection), brokers);
  };
}

}  // namespace zyk::iface::chconfigi
