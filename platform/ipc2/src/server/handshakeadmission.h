// SPDX-License-Identifier: MIT
// Which accepted connections a server lets run their handshake (TLS and the hello) at once.
//
// A connection is pending from its accept until its handshake is done (or it ends); pending ones
// are bounded in all and per source address, below the connection limit, so that connections
// still shaking hands cannot take the slots of handshaken clients. When a bound is reached, the
// oldest pending connection whose peer has sent nothing yet is closed to make room: a client
// sends its first bytes as soon as it connects, so a silent connection is the cheapest to lose, and
// a flood of connections that send nothing cannot keep a client out. Only when every pending
// connection (of that address) has sent something is the new one refused.
//
// The server's accepting thread asks Admit for each new connection; the connection's own thread
// calls Leave once its handshake has ended, either way. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zyk::proglibs::ipc2::detail {

class HandshakeAdmission {
 public:
  // A pending connection as the admission sees it.
  struct Pending {
    const void* key = nullptr;      // names it in Leave
    std::string address;            // its source address; "" when the transport has none
    std::function<bool()> hasSent;  // whether its peer has sent anything yet
    std::function<void()> close;    // ends it (its handshake then fails)
  };

  // At most `limit` pending connections, at most `perAddress` of them from one source address.
  HandshakeAdmission(int64_t limit, int64_t perAddress);

  // Admits `pending`, closing an older silent one to make room when a bound is reached, or says why
  // not ("the server is full ..."). `evicted` is set to the peer of a connection closed for it.
  std::optional<std::string> Admit(Pending pending, std::string* evicted = nullptr);
  // The connection named `key` is no longer pending. Does nothing for one that was not admitted.
  void Leave(const void* key);

  int64_t Count() const;

 private:
  struct Entry {
    Pending pending;
    bool sent = false;  // seen to have sent something: never a candidate again
  };
  using Entries = std::list<Entry>;

  void LeaveLocked(const void* key);
  // The oldest silent entry (of `address`, or of all when it is null), or end().
  Entries::iterator OldestSilent(const std::string* address);

  const int64_t limit_;
  const int64_t perAddress_;
  mutable std::mutex mutex_;
  Entries entries_;  // oldest first
  std::map<const void*, Entries::iterator> byKey_;
  std::map<std::string, int64_t> countByAddress_;
};

}  // namespace zyk::proglibs::ipc2::detail
