// SPDX-License-Identifier: MIT
// The service's description, built from the constants the proxies, stubs and connector use, so that
// it cannot differ from what this build sends.
#include "chconfigi/description.h"

#include "chconfigiconnector.h"
#include "chconfigiprotocol.h"

namespace zyk::iface::chconfigi {

ServiceDescription DescribeService() {
  using Arguments = std::vector<ArgumentDescription>;
  const Arguments none;
  const Arguments count{{"count", "int32"}};

  ServiceDescription service;
  service.interfaceVersion = kConnectorInterfaceVersion;
  service.protocolChecksum = kProtocolChecksum;
  service.moduleName = kModuleName;
  service.component = kComponentName;
  service.interfaces = {
      {"IContradictionConfiguration",
       {
           // Sent to object 0 with module id 0: the first request of every connection.
           {"root", METHOD_ROOT, none, {{"root", "IContradictionConfiguration"}, {"interfaceVersion", "string"}}},
           {"release", METHOD_CONTRADICTIONCONFIGURATION_RELEASE, count, none},
           {"openBuilder", METHOD_OPEN_BUILDER, none, {{"builder", "IBuilder"}}},
       }},
      {"IBuilder",
       {
           {"release", METHOD_BUILDER_RELEASE, count, none},
           {"addNumericDomain", METHOD_ADD_NUMERIC_DOMAIN, {{"name", "string"}, {"range", "Range"}}, none},
           {"addSymbolicDomain", METHOD_ADD_SYMBOLIC_DOMAIN, {{"name", "string"}, {"symbols", "SymbolList"}}, none},
           {"addFlaggedSymbolicDomain",
            METHOD_ADD_FLAGGED_SYMBOLIC_DOMAIN,
            {{"name", "string"}, {"symbols", "SymbolList"}, {"flag", "bool"}},
            none},
           {"addContradiction",
            METHOD_ADD_CONTRADICTION,
            {{"predicates", "PredicateList"},
             {"type", "ContradictionType"},
             {"firstText", "string"},
             {"secondText", "string"}},
            none},
           {"close", METHOD_CLOSE, none, none},
       }},
  };
  return service;
}

}  // namespace zyk::iface::chconfigi
