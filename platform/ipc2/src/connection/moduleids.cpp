// SPDX-License-Identifier: MIT
#include "connection/moduleids.h"

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {

ModuleIds NumberModules(const std::vector<std::string>& modules) {
  if (modules.size() > 255) {
    throw Error("a connection carries at most 255 modules, " + std::to_string(modules.size()) + " given");
  }
  ModuleIds ids;
  ids.reserve(modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    ids.emplace_back(modules[i], static_cast<uint8_t>(i + 1));
  }
  return ids;
}

uint8_t FindModuleId(const ModuleIds& ids, const std::string& moduleName) {
  for (const auto& [name, id] : ids) {
    if (name == moduleName) {
      return id;
    }
  }
  std::string known;
  for (const auto& entry : ids) {
    known += (known.empty() ? "" : ", ") + entry.first;
  }
  throw Error("module \"" + moduleName +
              "\" is not known on this connection (modules: " + (known.empty() ? "none" : known) + ")");
}

}  // namespace zyk::proglibs::ipc2::detail
