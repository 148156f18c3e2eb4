// SPDX-License-Identifier: MIT
// The callables the binding hands to the runtime's object tables. Each keeps shared copies of what
// it captures and looks the broker up in the captured InterfaceBrokers when it is called, so a
// broker replaced later makes everything made from then on.
#pragma once

#include <memory>

#include "chconfigi/brokers.h"
#include "ipc2/proxystub.h"

namespace zyk::iface::chconfigi {

// The broker held by `brokers`; throws std::invalid_argument when there is none, so that a caller's
// incomplete brokers give an error instead of a crash.
InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers);

zyk::proglibs::ipc2::StubFactory MakeBuilderStubFactory(std::shared_ptr<IBuilder> implementation,
                                                        std::shared_ptr<InterfaceBrokers> brokers);
zyk::proglibs::ipc2::StubFactory MakeContradictionConfigurationStubFactory(
    std::shared_ptr<IContradictionConfiguration> implementation, std::shared_ptr<InterfaceBrokers> brokers);
zyk::proglibs::ipc2::ProxyFactory MakeBuilderProxyFactory(std::shared_ptr<InterfaceBrokers> brokers);
zyk::proglibs::ipc2::ProxyFactory MakeContradictionConfigurationProxyFactory(std::shared_ptr<InterfaceBrokers> brokers);

}  // namespace zyk::iface::chconfigi
