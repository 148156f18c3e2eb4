// SPDX-License-Identifier: MIT
#include "transport/peeridentity.h"

#include "transport/localsockets.h"

namespace zyk::proglibs::ipc2::detail {

std::string CurrentUser() { return std::to_string(CurrentUid()); }

namespace {

// The peer's user when it is neither ours nor the administrator's ("" when it cannot be read).
std::optional<std::string> ForeignUser(const PeerIdentity& peer) {
  if (!peer.carriesUser) {
    return std::nullopt;
  }
  if (!peer.user) {
    return "";
  }
  if (*peer.user == CurrentUser() || *peer.user == "0") {
    return std::nullopt;
  }
  return peer.user;
}

}  // namespace

std::optional<std::string> RefusalOfClient(const PeerIdentity& peer) {
  const auto foreign = ForeignUser(peer);
  if (!foreign) {
    return std::nullopt;
  }
  if (foreign->empty()) {
    return "the peer's credentials cannot be read";
  }
  return "user id " + *foreign + " may not use this server (it serves user id " + CurrentUser() + ")";
}

std::optional<std::string> RefusalOfServer(const PeerIdentity& peer) {
  const auto foreign = ForeignUser(peer);
  if (!foreign) {
    return std::nullopt;
  }
  if (foreign->empty()) {
    return "the server's credentials cannot be read";
  }
  return "the server runs as user id " + *foreign + ", neither this user (" + CurrentUser() + ") nor root";
}

}  // namespace zyk::proglibs::ipc2::detail
