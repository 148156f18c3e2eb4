// SPDX-License-Identifier: MIT
#include "transport/peeridentity.h"

#include <cstdio>
#include <mutex>

#include "transport/localsockets.h"
#include "transport/pipes.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

#if defined(_WIN32)
// Decides whether one end of a connection accepts the other, by user and, separately, by integrity
// level. The refusal functions return nothing to accept the peer, or a text with the reason. Each
// first passes the peer's value through UserSeenBy or LevelSeenBy, which put a test's replacement
// in its place if one is set. Replacements are kept per side, so a test with both ends in one
// process can change what just one of them sees.
constexpr const char* kRootUser = "S-1-5-18";  // LocalSystem, Windows' root
constexpr const char* kRootUserName = "LocalSystem";
constexpr const char* kUserWord = "user ";
#else
constexpr const char* kRootUser = "0";  // root
constexpr const char* kRootUserName = "root";
constexpr const char* kUserWord = "user id ";
#endif

// An empty field means the real value is used. The mutex guards all four fields.
struct TestingSeam {
  std::mutex mutex;
  std::optional<std::string> seenByServer;
  std::optional<std::string> seenByClient;
  std::optional<uint32_t> levelSeenByServer;
  std::optional<uint32_t> levelSeenByClient;
};

TestingSeam& Seam() {
  // Never deleted, so that the mutex still exists for calls made during static destruction.
  static auto* seam = new TestingSeam;
  return *seam;
}

// The peer's user as this side takes it, or nothing when it could not be read.
std::optional<std::string> UserSeenBy(PeerSide side, const PeerIdentity& peer) {
  // Tested before the replacement, so a replacement cannot stand in for credentials that were not
  // read.
  if (!peer.user) {
    return std::nullopt;
  }
  TestingSeam& seam = Seam();
  std::lock_guard lock(seam.mutex);
  const auto& replacement = side == PeerSide::Server ? seam.seenByServer : seam.seenByClient;
  return replacement ? replacement : peer.user;
}

uint32_t LevelSeenBy(PeerSide side, uint32_t level) {
  TestingSeam& seam = Seam();
  std::lock_guard lock(seam.mutex);
  const auto& replacement = side == PeerSide::Server ? seam.levelSeenByServer : seam.levelSeenByClient;
  return replacement.value_or(level);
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
  // A peer that carries no user passes this check, whereas one that should carry a user but has
  // none readable is refused below.
  if (!peer.carriesUser) {
    return std::nullopt;
  }
  const auto user = UserSeenBy(PeerSide::Server, peer);
  if (!user) {
    return "the peer's credentials cannot be read";
  }
  const std::string own = CurrentUser();
  // For a POSIX server running as 1000, users "1000" and "0" pass and "1001" is refused.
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

std::string IntegrityText(uint32_t level) {
  // Only exact levels have a name: 0x2000 gives "medium (S-1-16-8192)", while 0x2010 gives "0x2010
  // (S-1-16-8208)".
  const char* name = level == 0        ? "untrusted"
                     : level == 0x1000 ? "low"
                     : level == 0x2000 ? "medium"
                     : level == 0x2100 ? "medium plus"
                     : level == 0x3000 ? "high"
                     : level == 0x4000 ? "system"
                     : level == 0x5000 ? "protected process"
                                       : nullptr;
  const std::string sid = "S-1-16-" + std::to_string(level);
  if (name) {
    return std::string(name) + " (" + sid + ")";
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(level));
  return std::string(hex) + " (" + sid + ")";
}

std::optional<std::string> RefusalOfClientIntegrity(uint32_t client, uint32_t own, bool allowLower) {
  const uint32_t seen = LevelSeenBy(PeerSide::Server, client);
  // Equal levels pass. A client at 0x1000 is refused by a server at 0x2000 unless allowLower is
  // set.
  if (seen >= own || allowLower) {
    return std::nullopt;
  }
  return "the client runs at integrity level " + IntegrityText(seen) + ", below this server's " + IntegrityText(own) +
         " (IPC2_ALLOW_LOWER_INTEGRITY=1 admits it)";
}

// Unlike the check of a client, this one has no setting that admits a lower level.
std::optional<std::string> RefusalOfServerIntegrity(uint32_t server, uint32_t own) {
  const uint32_t seen = LevelSeenBy(PeerSide::Client, server);
  if (seen >= own) {
    return std::nullopt;
  }
  return "the server's pipe is labelled integrity level " + IntegrityText(seen) + ", below this process's " +
         IntegrityText(own);
}

// The replacement holds for the whole process until it is set again; passing nothing restores the
// real level.
void SetPeerIntegritySeenForTesting(PeerSide seenBy, std::optional<uint32_t> level) {
  TestingSeam& seam = Seam();
  std::lock_guard lock(seam.mutex);
  (seenBy == PeerSide::Server ? seam.levelSeenByServer : seam.levelSeenByClient) = level;
}

void SetPeerUserSeenForTesting(PeerSide seenBy, std::optional<std::string> user) {
  TestingSeam& seam = Seam();
  std::lock_guard lock(seam.mutex);
  (seenBy == PeerSide::Server ? seam.seenByServer : seam.seenByClient) = std::move(user);
}

}  // namespace zyk::proglibs::ipc2::detail
