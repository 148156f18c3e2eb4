// SPDX-License-Identifier: MIT
// Who is at the other end of a connection, as far as its transport can tell: Unix sockets carry the
// peer's user (from the kernel), TCP carries none. Both sides check it the same way.
#pragma once

#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

struct PeerIdentity {
  // The transport names the peer's user; when false there is nothing to check.
  bool carriesUser = false;
  // The peer's user id as text (decimal on POSIX); empty when the transport could not read it.
  std::optional<std::string> user;
};

// The user this process runs as, in the form of PeerIdentity::user.
std::string CurrentUser();

// Why a server refuses the peer as a client, or nothing when the peer may connect (the same user or
// the administrator).
std::optional<std::string> RefusalOfClient(const PeerIdentity& peer);

// Why a client refuses the peer as its server, or nothing when the peer may serve it (the same
// user or the administrator): a server of another user would receive every argument of every call.
std::optional<std::string> RefusalOfServer(const PeerIdentity& peer);

}  // namespace zyk::proglibs::ipc2::detail
