// SPDX-License-Identifier: MIT
#include "ipc2/proxystub.h"

namespace zyk::proglibs::ipc2 {

// Defines the defaulted constructors and destructors of IProxy and IStub out of line.
IProxy::IProxy() = default;
IProxy::~IProxy() = default;

IStub::IStub() = default;
IStub::~IStub() = default;

}  // namespace zyk::proglibs::ipc2
