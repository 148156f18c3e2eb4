// SPDX-License-Identifier: MIT
// The POSIX side of the transport: user ids, socket folders and files, peer credentials.
#include <cerrno>
#include <cstring>

#include "base/environment.h"
#include "ipc2/error.h"
#include "transport/endpoint.h"
#include "transport/localsockets.h"

#if !defined(_WIN32)
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/un.h>
#  include <unistd.h>
#endif

namespace zyk::proglibs::ipc2::detail {

#if !defined(_WIN32)

namespace {

// Prepares and checks the folder and files of Unix sockets, reads the user at the other end, and
// opens descriptors that exec closes. UnsafeRuntimeDir holds the folder rules for both the
// listening and the connecting side, which differ in how they take a missing folder.
// RemoveStaleSocket has to run before the path is bound, as bind fails on an existing file. The
// identity read from a socket file is what RemoveSocketFileIf later compares before unlinking.
std::string SystemText(int error) { return std::strerror(error); }

}  // namespace

uint32_t CurrentUid() { return static_cast<uint32_t>(::getuid()); }

std::string DefaultRuntimeDir() {
  // A variable that is set but empty counts as unset. This folder is used as given, while the XDG
  // folder gets a subfolder.
  if (auto dir = GetEnvironment("IPC2_RUNTIME_DIR"); dir && !dir->empty()) {
    return *dir;
  }
  if (auto dir = GetEnvironment("XDG_RUNTIME_DIR"); dir && !dir->empty()) {
    return *dir + "/ipc2";
  }
  return "/tmp/ipc2-" + std::to_string(::getuid());
}

namespace {

// Why the folder of default sockets is not safe, or nothing; `missing` is set when it does not exist.
std::optional<std::string> UnsafeRuntimeDir(const std::string& dir, bool& missing) {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link to a good directory still fails the directory
  // check below.
  if (::lstat(dir.c_str(), &status) != 0) {
    // A reason is returned even for a missing folder, so a caller that accepts that case must test
    // the flag first.
    missing = errno == ENOENT;
    return "it cannot be inspected (" + SystemText(errno) + ")";
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::string("it is not a directory (or is a symbolic link)");
  }
  if (status.st_uid != ::getuid()) {
    return "it belongs to user " + std::to_string(status.st_uid) + ", not to " + std::to_string(::getuid());
  }
  // Only write permission matters here: mode 0755 passes, 0775 is refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string("it is writable by other users");
  }
  return std::nullopt;
}

}  // namespace

void PrepareRuntimeDir(const std::string& dir) {
  // An existing folder is no error yet; it has to pass the same check as a new one. mkdir makes
  // one level only, so a missing parent ends in the exception.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ProtocolError("cannot create the socket folder " + dir + ": " + SystemText(errno));
  }
  bool missing = false;
  if (auto reason = UnsafeRuntimeDir(dir, missing)) {
    throw ProtocolError("refusing the socket folder " + dir + ": " + *reason);
  }
}

std::optional<std::string> RefusalOfRuntimeDir(const std::string& dir) {
  bool missing = false;
  auto reason = UnsafeRuntimeDir(dir, missing);
  if (missing) {
    return std::nullopt;  // nobody listens there; connecting says so
  }
  return reason;
}

// Tells a live server from a leftover file by connecting to it: success means somebody listens, a
// refused connection means nobody does.
void RemoveStaleSocket(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return;  // nothing there
  }
  if (!S_ISSOCK(status.st_mode)) {
    throw ProtocolError("cannot listen on unix:" + path + ": the path exists and is not a socket");
  }
  sockaddr_un address{};
  // The limit leaves room for the terminating zero, which the copy below includes.
  if (path.size() >= sizeof(address.sun_path)) {
    throw ProtocolError("cannot listen on unix:" + path + ": the path is too long");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    throw ProtocolError("cannot probe unix:" + path + ": " + SystemText(errno));
  }
  const int result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved at once, because close may overwrite errno.
  const int error = errno;
  ::close(probe);
  if (result == 0) {
    throw ProtocolError("cannot listen on unix:" + path + ": a server is already listening there");
  }
  // Only a refused connection proves that no one listens. After any other error, such as missing
  // permission, the file stays.
  if (error != ECONNREFUSED) {
    throw ProtocolError("cannot listen on unix:" + path + ": the socket file exists and cannot be probed (" +
                        SystemText(error) + ")");
  }
  // Nobody answers: a file left by a server that ended without cleaning up.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw ProtocolError("cannot remove the stale socket file " + path + ": " + SystemText(errno));
  }
}

// Leaves access to the owner alone; on Linux, connecting needs write permission on the socket
// file.
void RestrictSocketFile(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    throw ProtocolError("cannot restrict the socket file " + path + ": " + SystemText(errno));
  }
}

// The device belongs to the identity because inode numbers repeat across file systems.
std::optional<std::pair<uint64_t, uint64_t>> SocketFileIdentity(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return std::make_pair(static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino));
}

// A file that is already gone yields no identity, which equals no pair, so nothing is unlinked.
void RemoveSocketFileIf(const std::string& path, std::pair<uint64_t, uint64_t> identity) {
  // Another server may have replaced the file meanwhile; that one is not ours to remove.
  if (SocketFileIdentity(path) == identity) {
    ::unlink(path.c_str());
  }
}

std::optional<uint32_t> PeerUidOf(intptr_t nativeHandle) {
#  if defined(SO_PEERCRED)
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // The kernel recorded these credentials when the connection was made; the peer does not send
  // them itself.
  if (::getsockopt(static_cast<int>(nativeHandle), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(credentials.uid);
#  else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(static_cast<int>(nativeHandle), &uid, &gid) != 0) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(uid);
#  endif
}

intptr_t OpenPrivateSocket(int family, int type, int protocol, std::error_code& error) {
  const int handle = ::socket(family, type | SOCK_CLOEXEC, protocol);
  error = handle < 0 ? std::error_code(errno, std::system_category()) : std::error_code();
  return handle;
}

intptr_t AcceptPrivateSocket(intptr_t listening, std::error_code& error) {
  int handle = -1;
  do {
    // The accepted descriptor does not inherit close-on-exec from the listener, so the flag is
    // passed here. A call interrupted by a signal is repeated.
    handle = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
  } while (handle < 0 && errno == EINTR);
  if (handle >= 0) {
    error = std::error_code();
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // POSIX lets EAGAIN and EWOULDBLOCK differ, so both become one code for the caller.
    error = std::make_error_code(std::errc::operation_would_block);
  } else if (errno == ECONNABORTED) {
    error = std::make_error_code(std::errc::connection_aborted);
  } else {
    error = std::error_code(errno, std::system_category());
  }
  return handle;
}

void ClosePrivateSocket(intptr_t handle) { ::close(static_cast<int>(handle)); }

#endif  // !_WIN32

}  // namespace zyk::proglibs::ipc2::detail
