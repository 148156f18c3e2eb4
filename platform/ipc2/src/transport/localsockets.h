// SPDX-License-Identifier: MIT
// Unix-socket housekeeping: user ids, the socket folder and files, peer credentials. Implemented in
// localsockets_posix.cpp; on Windows (localsockets_windows.cpp) there are no Unix sockets and the
// folder functions throw ProtocolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace zyk::proglibs::ipc2::detail {

// The user id of this process (0 where there is none).
uint32_t CurrentUid();

// Unix socket housekeeping (POSIX only; elsewhere they throw ProtocolError).
// Makes the folder of a default socket (mode 0700) or checks an existing one is ours and private.
void PrepareRuntimeDir(const std::string& dir);
// Why a client must not trust a default socket in `dir` (not a directory, a symbolic link, another
// user's, writable by others), or nothing when the folder is ours and private or does not exist.
std::optional<std::string> RefusalOfRuntimeDir(const std::string& dir);
// Removes a socket file nobody answers on; throws when a server is live there or the path is not a socket.
void RemoveStaleSocket(const std::string& path);
void RestrictSocketFile(const std::string& path);
// Identity of a socket file (device and inode), to remove only our own file later.
std::optional<std::pair<uint64_t, uint64_t>> SocketFileIdentity(const std::string& path);
void RemoveSocketFileIf(const std::string& path, std::pair<uint64_t, uint64_t> identity);
std::optional<uint32_t> PeerUidOf(intptr_t nativeHandle);

// Sockets that child processes never inherit: made close-on-exec atomically on POSIX (no other
// thread's fork and exec can slip in between), not inheritable on Windows (also atomically: opened
// so; Windows accepts into such a socket with tcpaccept_windows.h). -1 with `error` set on failure.
intptr_t OpenPrivateSocket(int family, int type, int protocol, std::error_code& error);
void ClosePrivateSocket(intptr_t handle);
// POSIX: accepting from a non-blocking listener fails with std::errc::operation_would_block when
// nothing waits and std::errc::connection_aborted when the peer left first.
intptr_t AcceptPrivateSocket(intptr_t listening, std::error_code& error);

}  // namespace zyk::proglibs::ipc2::detail
