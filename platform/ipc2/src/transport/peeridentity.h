// SPDX-License-Identifier: MIT
// Who is at the other end of a connection, as far as its transport can tell: Unix sockets carry the
// peer's user id (from the kernel); named pipes carry the SID of the pipe's owner (what a client sees
// of its server) or of the client's token (what a server sees of its client), and the integrity level
// of each; TCP carries none. Servers check their clients and clients their servers the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

struct PeerIdentity {
  // The transport names the peer's user; when false there is nothing to check.
  bool carriesUser = false;
  // The peer's user as text: the decimal user id on POSIX, the SID string ("S-1-5-21-...") on
  // Windows; empty when the transport could not read it.
  std::optional<std::string> user;
};

// The user this process runs as, in the form of PeerIdentity::user.
std::string CurrentUser();

// Why a server refuses the peer as a client, or nothing when the peer may connect (the same user or
// the administrator: root on POSIX, LocalSystem on Windows).
std::optional<std::string> RefusalOfClient(const PeerIdentity& peer);

// Why a client refuses to talk to the peer as its server, or nothing when it may (the same rule).
std::optional<std::string> RefusalOfServer(const PeerIdentity& peer);

// For the runtime's own tests only, and not exported from the library: from now on this process's
// servers (or clients) take `user` for the user of every peer whose user their transport read, so a
// test can watch the refusal of another user where every process runs as the same one (Wine). An
// empty value goes back to what the transport reads.
enum class PeerSide { Client, Server };
void SetPeerUserSeenForTesting(PeerSide seenBy, std::optional<std::string> user);

// Windows integrity levels, as the last part of their SID (S-1-16-<level>): 0x1000 low, 0x2000
// medium, 0x3000 high (an elevated administrator), 0x4000 system. A process of a lower level cannot
// write a higher label, so a pipe's label tells a client the least level its creator has.
inline constexpr uint32_t kMediumIntegrity = 0x2000;
// "medium (S-1-16-8192)".
std::string IntegrityText(uint32_t level);
// Why a server at `own` refuses a client at `client`: a client below the server's level, unless the
// server allows lower levels.
std::optional<std::string> RefusalOfClientIntegrity(uint32_t client, uint32_t own, bool allowLower);
// Why a client at `own` refuses a server at `server`: a server below the client's level.
std::optional<std::string> RefusalOfServerIntegrity(uint32_t server, uint32_t own);
// For the runtime's own tests only, like SetPeerUserSeenForTesting: this side takes `level` for the
// level of every peer (Wine runs every process at one level).
void SetPeerIntegritySeenForTesting(PeerSide seenBy, std::optional<uint32_t> level);

}  // namespace zyk::proglibs::ipc2::detail
