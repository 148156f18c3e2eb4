// SPDX-License-Identifier: MIT
// Unix-socket housekeeping: user ids, the socket folder and files, peer credentials. Implemented in
// localsockets_posix.cpp; on Windows (localsockets_windows.cpp) there are no Unix sockets and the
// folder functions throw ProtocolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zyk::proglibs::ipc2::detail {

// The user id of this process (0 where there is none).
uint32_t CurrentUid();

// Unix socket housekeeping (POSIX only; elsewhere they throw ProtocolError).
// Makes the folder of a default socket (mode 0700) or checks an existing one is ours and private.
void PrepareRuntimeDir(const std::string& dir);
// Removes a socket file nobody answers on; throws when a server is live there or the path is not a socket.
void RemoveStaleSocket(const std::string& path);
void RestrictSocketFile(const std::string& path);
// Identity of a socket file (device and inode), to remove only our own file later.
std::optional<std::pair<uint64_t, uint64_t>> SocketFileIdentity(const std::string& path);
void RemoveSocketFileIf(const std::string& path, std::pair<uint64_t, uint64_t> identity);
std::optional<uint32_t> PeerUidOf(intptr_t nativeHandle);

}  // namespace zyk::proglibs::ipc2::detail
