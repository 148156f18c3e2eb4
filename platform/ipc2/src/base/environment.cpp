// SPDX-License-Identifier: MIT
#include "base/environment.h"

#include <cstdlib>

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

}  // namespace zyk::proglibs::ipc2::detail
