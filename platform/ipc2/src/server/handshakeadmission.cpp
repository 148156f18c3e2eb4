// SPDX-License-Identifier: MIT
#include "server/handshakeadmission.h"

#include <algorithm>
#include <utility>

namespace zyk::proglibs::ipc2::detail {

namespace {

// Bounds how many connections may shake hands at once, using a list ordered by age, an index by
// key and a count per address, which change together under one mutex. Admit checks the bounds, has
// Victim pick an entry to give up if one is reached, and appends the newcomer. Leave removes an
// entry when its handshake ends, and does nothing for one already evicted.
std::string InProgress(int64_t count) {
  return std::to_string(count) + (count == 1 ? " handshake is" : " handshakes are") + " in progress";
}

}  // namespace

// Both bounds are at least 1, and the one per address never exceeds the total: limit 10 with
// perAddress 50 gives 10 and 10, and limit 0 gives 1 and 1.
HandshakeAdmission::HandshakeAdmission(int64_t limit, int64_t perAddress, Clock::duration stalled)
    : limit_(std::max<int64_t>(1, limit)),
      perAddress_(std::max<int64_t>(1, std::min(perAddress, limit))),
      stalled_(stalled) {}

std::optional<std::string> HandshakeAdmission::Admit(Pending pending, Clock::time_point now, std::string* evicted) {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    // Connections without an address count towards the total only.
    const bool counted = !pending.address.empty();
    const auto held = counted ? countByAddress_.find(pending.address) : countByAddress_.end();
    const bool addressFull = held != countByAddress_.end() && held->second >= perAddress_;
    const bool allFull = static_cast<int64_t>(entries_.size()) >= limit_;
    if (addressFull || allFull) {
      // A full address makes room among its own connections, else the oldest of all gives way.
      auto victim = Victim(addressFull ? &pending.address : nullptr, now);
      if (victim == entries_.end()) {
        return addressFull
                   ? "the server is full for " + pending.address + ": " + InProgress(perAddress_) + " from that address"
                   : "the server is full: " + InProgress(limit_);
      }
      // Moved out, since the entry is erased before close is called.
      close = std::move(victim->pending.close);
      if (evicted) {
        const std::string from = victim->pending.address.empty() ? "" : " from " + victim->pending.address;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - victim->since).count();
        *evicted = victim->sent ? "a connection" + from + " whose handshake had run " + std::to_string(ms) + " ms"
                                : "a connection" + from + " that had sent nothing in " + std::to_string(ms) + " ms";
      }
      // Ends the life of victim, so the text for evicted is built before it.
      LeaveLocked(victim->pending.key);
    }
    if (counted) {
      // Looked up afresh, because the removal above may have erased this address's count; it then
      // restarts from 0.
      ++countByAddress_[pending.address];
    }
    const void* key = pending.key;
    entries_.push_back(Entry{std::move(pending), now});
    // List iterators stay valid while other entries come and go, so the index can keep them.
    byKey_[key] = std::prev(entries_.end());
  }
  // Outside the lock: closing wakes the connection's thread, which then leaves on its own.
  if (close) {
    close();
  }
  return std::nullopt;
}

void HandshakeAdmission::Leave(const void* key) {
  std::lock_guard lock(mutex_);
  LeaveLocked(key);
}

void HandshakeAdmission::LeaveLocked(const void* key) {
  auto found = byKey_.find(key);
  if (found == byKey_.end()) {
    return;
  }
  // This reference points into the entry, which must therefore be erased after the count is
  // settled.
  const std::string& address = found->second->pending.address;
  if (!address.empty()) {
    auto count = countByAddress_.find(address);
    if (count != countByAddress_.end() && --count->second <= 0) {
      countByAddress_.erase(count);
    }
  }
  entries_.erase(found->second);
  byKey_.erase(found);
}

int64_t HandshakeAdmission::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int64_t>(entries_.size());
}

// Walks from the oldest entry and stops at the first silent one. With stalled at 1000 ms, a silent
// entry of 10 ms goes before a 3000 ms one that has sent something.
HandshakeAdmission::Entries::iterator HandshakeAdmission::Victim(const std::string* address, Clock::time_point now) {
  auto stalled = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (address && it->pending.address != *address) {
      continue;
    }
    // hasSent runs under the mutex, so it must not call back into this object. An entry without
    // that function counts as silent.
    if (!it->sent && it->pending.hasSent && it->pending.hasSent()) {
      it->sent = true;
    }
    if (!it->sent) {
      return it;
    }
    if (stalled == entries_.end() && now - it->since >= stalled_) {
      stalled = it;
    }
  }
  return stalled;
}

}  // namespace zyk::proglibs::ipc2::detail
