// SPDX-License-Identifier: MIT
#include "transport/peeridentity.h"

#include "transport/localsockets.h"

namespace zyk::proglibs::ipc2::detail {

std::string CurrentUser() { return std::to_string(CurrentUid()); }

std::optional<std::string> RefusalOfClient(const PeerIdentity& peer) {
  if (!peer.carriesUser) {
    return std::nullopt;
  }
  if (!peer.user) {
    return "the peer's credentials cannot be read";
  }
  const std::string own = CurrentUser();
  if (*peer.user == own || *peer.user == "0") {
    return std::nullopt;
  }
  return "user id " + *peer.user + " may not use this server (it serves user id " + own + ")";
}

}  // namespace zyk::proglibs::ipc2::detail
