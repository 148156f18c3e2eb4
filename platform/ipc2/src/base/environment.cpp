// SPDX-License-Identifier: MIT
#include "base/environment.h"

#include <cstdlib>

#if !defined(_WIN32)
#  include <sys/resource.h>
#endif

namespace zyk::proglibs::ipc2::detail {

std::optional<std::string> GetEnvironment(const char* name) {
#if defined(_MSC_VER)
  char* value = nullptr;
  size_t length = 0;
  if (_dupenv_s(&value, &length, name) != 0 || value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  free(value);
  return text;
#else
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
#endif
}

std::optional<int64_t> DescriptorLimit() {
#if defined(_WIN32)
  return std::nullopt;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<int64_t>(limit.rlim_cur);
#endif
}

}  // namespace zyk::proglibs::ipc2::detail
