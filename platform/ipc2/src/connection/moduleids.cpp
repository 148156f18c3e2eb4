// SPDX-License-Identifier: MIT
#include "connection/moduleids.h"

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {

// Finds a module's id by a linear search in which the first match wins; on a miss it joins the
// known names with commas for the error, or says none.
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
