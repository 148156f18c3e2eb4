// SPDX-License-Identifier: MIT
// The process environment, read the same way on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

// Reads an environment variable; nothing when it is unset.
std::optional<std::string> GetEnvironment(const char* name);

// The soft limit on open descriptors of this process; nothing where there is none (Windows) or it is
// unlimited.
std::optional<int64_t> DescriptorLimit();

}  // namespace zyk::proglibs::ipc2::detail
