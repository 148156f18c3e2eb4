// SPDX-License-Identifier: MIT
// POSIX parts of the transport.
#include "endpoint.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace zyk::proglibs::ipc2::detail {

// Picks the directory from the first of two environment variables that is set and not empty, and
// otherwise builds a fallback path, such as `/tmp/ipc2-1000` for user id 1000.
std::string DefaultRuntimeDir() {
  if (auto dir = GetEnvironment("IPC2_RUNTIME_DIR"); dir && !dir->empty()) {
    return *dir;
  }
  if (auto dir = GetEnvironment("XDG_RUNTIME_DIR"); dir && !dir->empty()) {
    return *dir + "/ipc2";
  }
#if defined(_WIN32)
  return GetEnvironment("TEMP").value_or(".") + "\\ipc2";
#else
  return "/tmp/ipc2-" + std::to_string(getuid());
#endif
}

}  // namespace zyk::proglibs::ipc2::detail
