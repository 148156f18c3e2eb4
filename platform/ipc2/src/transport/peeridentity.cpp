// SPDX-License-Identifier: MIT
#include "transport/peeridentity.h"

#include <mutex>

#include "transport/localsockets.h"
#include "transport/pipes.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

#if defined(_WIN32)
constexpr const char* kRootUser = "S-1-5-18";  // LocalSystem, Windows' root
constexpr const char* kRootUserName = "LocalSystem";
constexpr const char* kUserWord = "user ";
#else
constexpr const char* kRootUser = "0";  // root
constexpr const char* kRootUserName = "root";
constexpr const char* kUserWord = "user id ";
#endif

struct TestingSeam {
  std::mutex mutex;
  std::optional<std::string> seenByServer;
  std::optional<std::string> seenByClient;
};

TestingSeam& Seam() {
  static auto* seam = new TestingSeam;
  return *seam;
}

// The peer's user as this side takes it, or nothing when it could not be read.
std::optional<std::string> UserSeenBy(PeerSide side, const PeerIdentity& peer) {
  if (!peer.user) {
    return std::nullopt;
  }
  TestingSeam& seam = Seam();
  std::lock_guard lock(seam.mutex);
  const auto& replacement = side == PeerSide::Server ? seam.seenByServer : seam.seenByClient;
  return replacement ? replacement : peer.user;
}

}  // namespace

std::string CurrentUser() {
#if defined(_WIN32)
  return CurrentUserSid();
#else
  return std::to_string(CurrentUid());
#endif
}

std::optional<std::string> RefusalOfClient(const PeerIdentity& peer) {
  if (!peer.carriesUser) {
    return std::nullopt;
  }
  const auto user = UserSeenBy(PeerSide::Server, peer);
  if (!user) {
    return "the peer's credentials cannot be read";
  }
  const std::string own = CurrentUser();
  if (*user == own || *user == kRootUser) {
    return std::nullopt;
  }
  return kUserWord + *user + " may not use this server (it serves " + kUserWord + own + ")";
}

std::optional<std::string> RefusalOfServer(const PeerIdentity& peer) {
  if (!peer.carriesUser) {
    return std::nullopt;
  }
  const auto user = UserSeenBy(PeerSide::Client, peer);
  if (!user) {
    return "the server's credentials cannot be read";
  }
  const std::string own = CurrentUser();
  if (*user == own || *user == kRootUser) {
    return std::nullopt;
  }
  return std::string("the server runs as ") + kUserWord + *user + ", neither this user (" + own + ") nor " +
         kRootUserName;
}

void SetPeerUserSeenForTesting(PeerSide seenBy, std::optional<std::string> user) {
  TestingSeam& seam = Seam();
  std::lock_guard lock(seam.mutex);
  (seenBy == PeerSide::Server ? seam.seenByServer : seam.seenByClient) = std::move(user);
}

}  // namespace zyk::proglibs::ipc2::detail
