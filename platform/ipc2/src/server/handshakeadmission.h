// SPDX-License-Identifier: MIT
// Which accepted connections a server lets run their handshake (TLS and the hello) at once.
//
// A connection is pending from its accept until its handshake is done (or it ends); pending ones
// are bounded in all and per source address, below the connection limit, so that connections
// still shaking hands cannot take the slots of handshaken clients. When a bound is reached, the
// oldest pending connection whose peer has sent nothing yet is closed to make room: a client
// sends its first bytes as soon as it connects, so a silent connection is the cheapest to lose, and
// a flood of connections that send nothing cannot keep a client out. When every pending connection
// (of that address) has sent something, the oldest one that has been shaking hands for longer than
// `stalled` gives way instead (a handshake takes milliseconds; one that crawls is the next to
// lose); only when there is none of those either is the new connection refused.
//
// The server's accepting thread asks Admit for each new connection; the connection's own thread
// calls Leave once its handshake has ended, either way. Thread-safe.
#pragma once

#include <chrono>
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

  using Clock = std::chrono::steady_clock;

  // At most `limit` pending connections, at most `perAddress` of them from one source address; a
  // pending connection older than `stalled` may be closed for a new one.
  HandshakeAdmission(int64_t limit, int64_t perAddress, Clock::duration stalled);

  // Admits `pending` (accepted at `now`), closing an older one to make room when a bound is
  // reached, or says why not ("the server is full ..."). `evicted` is set to what was closed for it
  // ("a connection from 10.0.0.1 that had sent nothing in 20 ms"), for the trace record.
  std::optional<std::string> Admit(Pending pending, Clock::time_point now, std::string* evicted = nullptr);
  // The connection named `key` is no longer pending. Does nothing for one that was not admitted.
  void Leave(const void* key);

  int64_t Count() const;

 private:
  struct Entry {
    Pending pending;
    Clock::time_point since;
    bool sent = false;  // seen to have sent something: not asked again
  };
  using Entries = std::list<Entry>;

  void LeaveLocked(const void* key);
  // The entry to close for a new one (of `address`, or of all when it is null): the oldest silent
  // one, else the oldest stalled one, else end().
  Entries::iterator Victim(const std::string* address, Clock::time_point now);

  const int64_t limit_;
  const int64_t perAddress_;
  const Clock::duration stalled_;
  mutable std::mutex mutex_;
  Entries entries_;  // oldest first
  std::map<const void*, Entries::iterator> byKey_;
  std::map<std::string, int64_t> countByAddress_;
};

}  // namespace zyk::proglibs::ipc2::detail
