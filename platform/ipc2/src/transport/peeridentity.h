// SPDX-License-Identifier: MIT
// Who is at the other end of a connection, as far as its transport can tell: Unix sockets carry the
// peer's user id (from the kernel), named pipes the SID of the peer process's user (from its token),
// TCP carries none. Servers check their clients and clients their servers the same way.
#pragma once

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

}  // namespace zyk::proglibs::ipc2::detail
