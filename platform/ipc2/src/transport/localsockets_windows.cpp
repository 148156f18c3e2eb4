// SPDX-License-Identifier: MIT
// The Windows side of the local-socket helpers: Unix sockets are not used there (named pipes
// are the local transport, see pipes_windows.cpp).
#include "base/environment.h"
#include "ipc2/error.h"
#include "transport/localsockets.h"

#if defined(_WIN32)

namespace zyk::proglibs::ipc2::detail {

uint32_t CurrentUid() { return 0; }

std::string DefaultRuntimeDir() {
  if (auto dir = GetEnvironment("IPC2_RUNTIME_DIR"); dir && !dir->empty()) {
    return *dir;
  }
  return GetEnvironment("TEMP").value_or(".") + "\\ipc2";
}

void PrepareRuntimeDir(const std::string& dir) {
  throw ProtocolError("cannot use the socket folder " + dir + ": Unix sockets are not available on this system");
}
void RemoveStaleSocket(const std::string&) {}
void RestrictSocketFile(const std::string&) {}
std::optional<std::pair<uint64_t, uint64_t>> SocketFileIdentity(const std::string&) { return std::nullopt; }
void RemoveSocketFileIf(const std::string&, std::pair<uint64_t, uint64_t>) {}
std::optional<uint32_t> PeerUidOf(intptr_t) { return std::nullopt; }

}  // namespace zyk::proglibs::ipc2::detail

#endif  // _WIN32
