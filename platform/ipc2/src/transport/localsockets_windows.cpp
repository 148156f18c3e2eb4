// SPDX-License-Identifier: MIT
// The Windows side of the local-socket helpers: Unix sockets are not used there (named pipes
// are the local transport, see pipes_windows.cpp).
#include "base/environment.h"
#include "ipc2/error.h"
#include "transport/localsockets.h"

#if defined(_WIN32)

#  include <windows.h>
#  include <winsock2.h>

#  if !defined(WSA_FLAG_NO_HANDLE_INHERIT)
#    define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#  endif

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
std::optional<std::string> RefusalOfRuntimeDir(const std::string&) { return std::nullopt; }
void RemoveStaleSocket(const std::string&) {}
void RestrictSocketFile(const std::string&) {}
std::optional<std::pair<uint64_t, uint64_t>> SocketFileIdentity(const std::string&) { return std::nullopt; }
void RemoveSocketFileIf(const std::string&, std::pair<uint64_t, uint64_t>) {}
std::optional<uint32_t> PeerUidOf(intptr_t) { return std::nullopt; }

intptr_t OpenPrivateSocket(int family, int type, int protocol, std::error_code& error) {
  // Overlapped, as Asio's own sockets are: they are registered with its completion port.
  const SOCKET handle =
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) {
    error = std::error_code(::WSAGetLastError(), std::system_category());
    return -1;
  }
  error = std::error_code();
  return static_cast<intptr_t>(handle);
}

void ClosePrivateSocket(intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

}  // namespace zyk::proglibs::ipc2::detail

#endif  // _WIN32
