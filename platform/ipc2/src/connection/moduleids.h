// SPDX-License-Identifier: MIT
// The module ids of one connection: the names the client asked for in the handshake and the ids
// the server gave them (1..255; numbered in connection/handshake.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zyk::proglibs::ipc2::detail {

using ModuleIds = std::vector<std::pair<std::string, uint8_t>>;

// The id of the module; throws Error naming the known modules when it is not among them.
uint8_t FindModuleId(const ModuleIds& ids, const std::string& moduleName);

}  // namespace zyk::proglibs::ipc2::detail
