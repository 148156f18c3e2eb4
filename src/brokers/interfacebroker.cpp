// SPDX-License-Identifier: MIT
// The default broker: the library's own proxies and stubs.
#include <memory>
#include <utility>

#include "chconfigi/brokers.h"
#include "chconfigiproxy.h"
#include "chconfigistub.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

// The result is typed as IProxy, but BuilderMarshaller::Decode casts it to IBuilder on the client.
// A proxy that is not also an IBuilder becomes null there and ends in a fatal report.
std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeBuilderProxy(
    int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<BuilderProxy>(objectId, std::move(connectionHandler), std::move(brokers));
}

// The object arrives twice: `objectAddress` is a bare address without ownership, while
// `implementation` is the owning pointer. For an encoded reference both come from the same shared
// pointer.
std::shared_ptr<ipc2::IStub> InterfaceBroker::makeBuilderStub(
    void* objectAddress, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IBuilder> implementation) {
  return std::make_shared<BuilderStub>(objectAddress, objectId, std::move(connectionHandler), std::move(brokers),
                                       std::move(implementation));
}

// Undoes makeBuilderStub when a client sends a reference back: the server looks up the stub by id
// and needs the implementation behind it. A null stub, or one that is not a BuilderStub, gives
// null instead of an exception, and Decode reports it. A broker that makes stubs of an unrelated
// class therefore needs its own version of this method too.
std::shared_ptr<IBuilder> InterfaceBroker::getBuilderInstance(std::shared_ptr<ipc2::IStub> stub) {
  auto builderStub = std::dynamic_pointer_cast<BuilderStub>(stub);
  return builderStub ? builderStub->GetInstance() : nullptr;
}

std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeContradictionConfigurationProxy(
    int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<ContradictionConfigurationProxy>(objectId, std::move(connectionHandler), std::move(brokers));
}

std::shared_ptr<ipc2::IStub> InterfaceBroker::makeContradictionConfigurationStub(
    void* objectAddress, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IContradictionConfiguration> implementation) {
  return std::make_shared<ContradictionConfigurationStub>(objectAddress, objectId, std::move(connectionHandler),
                                                          std::move(brokers), std::move(implementation));
}

std::shared_ptr<IContradictionConfiguration> InterfaceBroker::getContradictionConfigurationInstance(
    std::shared_ptr<ipc2::IStub> stub) {
  // The cast checks the kind of object as well: if a peer sends the id of a Builder stub where a
  // configuration is expected, the result is null, not a wrongly typed pointer.
  auto configurationStub = std::dynamic_pointer_cast<ContradictionConfigurationStub>(stub);
  return configurationStub ? configurationStub->GetInstance() : nullptr;
}

// Each call builds a separate holder with its own broker, so replacing the broker in one holder
// leaves connections and registrations made with another untouched.
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace zyk::iface::chconfigi
