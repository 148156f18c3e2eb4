// SPDX-License-Identifier: MIT
#include "sparepredicates.h"

#include <atomic>
#include <utility>

namespace zyk::iface::chconfigi::detail {

namespace {
// Sum of the charges of the kept lists, plus what a Keep in progress has reserved. Relaxed order
// is enough because the lists themselves are guarded by each object's mutex_.
std::atomic<int64_t> keptBytes{0};
}  // namespace

SparePredicateList::~SparePredicateList() { Release(); }

void SparePredicateList::Release() {
  if (charged_ != 0) {
    keptBytes.fetch_sub(charged_, std::memory_order_relaxed);
    charged_ = 0;
  }
}

std::vector<Predicate> SparePredicateList::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Done under the same lock as the move, so charged_ and list_ change together.
  Release();
  return std::move(list_);
}

bool SparePredicateList::Keep(std::vector<Predicate>& list, int64_t bytes) {
  if (list.empty() || bytes <= 0 || bytes > kBudgetBytes) {
    return false;
  }
  int64_t kept = keptBytes.load(std::memory_order_relaxed);
  do {
    // A list being replaced still counts here, since its charge is returned only after the new one
    // is reserved.
    if (kept + bytes > kBudgetBytes) {
      return false;
    }
  } while (!keptBytes.compare_exchange_weak(kept, kept + bytes, std::memory_order_relaxed));
  std::vector<Predicate> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Release();
    previous = std::move(list_);
    list_ = std::move(list);
    list.clear();
    charged_ = bytes;
  }
  return true;  // `previous`, if any, is destroyed outside the lock
}

int64_t SparePredicateList::KeptBytes() { return keptBytes.load(std::memory_order_relaxed); }

}  // namespace zyk::iface::chconfigi::detail
