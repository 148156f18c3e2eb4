// SPDX-License-Identifier: MIT
// The process environment, read the same way on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

// Reads an environment variable; nothing when it is unset.
std::optional<std::string> GetEnvironment(const char* name);

struct DescriptorLimits {
  int64_t soft = 0;
  int64_t hard = 0;
};
// Raises the soft limit on open descriptors to `wanted`, or as near as the hard limit allows; never
// lowers it. The limits in force afterwards; nothing where there are none (Windows) or the soft one
// is unlimited.
std::optional<DescriptorLimits> RaiseDescriptorLimit(int64_t wanted);

}  // namespace zyk::proglibs::ipc2::detail
