// SPDX-License-Identifier: MIT
// The process environment, read the same way on every platform.
#pragma once

#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

// Reads an environment variable; nothing when it is unset.
std::optional<std::string> GetEnvironment(const char* name);

}  // namespace zyk::proglibs::ipc2::detail
