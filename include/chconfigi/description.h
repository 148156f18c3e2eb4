// SPDX-License-Identifier: MIT
// What the service looks like on the wire, as this build of the library speaks it: the interfaces,
// their operations with method ids and argument types, the interface version and the protocol
// checksum a server sends in the runtime's handshake. For tools that list or describe the service.
//
//   ServiceDescription service = DescribeService();
//   for (const InterfaceDescription& interface : service.interfaces)
//     for (const OperationDescription& operation : interface.operations)
//       std::cout << operation.methodId << " " << interface.name << "::" << operation.name << "\n";
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chconfigi/export.h"

namespace zyk::iface::chconfigi {

struct ArgumentDescription {
  std::string name;
  // The encoding on the wire: int32, bool, string, Range, SymbolList, PredicateList, ContradictionType.
  std::string type;
};

struct OperationDescription {
  std::string name;
  int32_t methodId = 0;
  std::vector<ArgumentDescription> arguments;  // in request order
  std::vector<ArgumentDescription> results;    // in reply order; empty for a reply of 0 bytes
};

struct InterfaceDescription {
  std::string name;
  std::vector<OperationDescription> operations;  // by method id
};

struct ServiceDescription {
  std::string interfaceVersion;  // compared by the client with the server's in the root request
  std::string protocolChecksum;  // sent by the server in the handshake's Welcome
  std::string moduleName;
  std::string component;  // names the endpoint (IPC2_ENDPOINT_<component>)
  std::vector<InterfaceDescription> interfaces;
};

// The description of this build; the same values the proxies, stubs and connector use.
CHCONFIGI_API ServiceDescription DescribeService();

}  // namespace zyk::iface::chconfigi
