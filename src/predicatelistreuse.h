// SPDX-License-Identifier: MIT
// Decoding a predicate list into the objects of an earlier one. A server that is sent one large list
// after another would otherwise allocate every predicate, range and symbol list of each request and
// free them all again after the reply; decoding into the last list overwrites those objects in place
// instead. Internal to the binding; not exported.
//
//   std::vector<Predicate> predicates = spare.Take();
//   DecodePredicateListInto(request, predicates, connection);   // as PredicateListMarshaller::Decode
//   implementation->addContradiction(predicates, ...);
//   spare.Keep(predicates, request->Decoded());                  // or drop it when it is not kept
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "chconfigi/predicate.h"
#include "ipc2/budgets.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/pvalue.h"

#if defined(__SANITIZE_THREAD__)
#  define CHCONFIGI_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define CHCONFIGI_TSAN 1
#  endif
#endif

namespace zyk::iface::chconfigi::detail {

// Decodes what PredicateListMarshaller::Encode wrote, with the same checks and the same charges to
// the stream's decode allowance, into `target`, which ends up equal to what Decode returns. Each
// element of `target` whose object nobody else holds (no share() view of it is alive) and whose
// kind matches is overwritten in place, down to its ranges and symbols; the others are replaced.
// Buffers more than twice as large as the new values need are given up, so `target` holds about
// what the list Decode returns would hold, whatever it held before.
// On an exception `target` is left partly overwritten: the caller drops it.
void DecodePredicateListInto(const std::shared_ptr<zyk::proglibs::ipc2::ByteStream>& stream,
                             std::vector<Predicate>& target,
                             const std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler>& connection);

// Whether a decoded value may be overwritten in place: it holds an object, and no other holder
// shares that object (a predicate's share() view an implementation kept, say).
//
// use_count() is a relaxed load. A view may just have been let go on another thread after reading
// the object there; the acquire fence orders those reads before the writes that follow here (the
// view's release of the count synchronizes with it). ThreadSanitizer does not model fences, so
// under it an acquiring increment of the count (a copy of the pointer) stands in for the fence.
template <typename Object>
inline bool OnlyHolder(const zyk::proglibs::ipc2::PValue<Object>& holder) {
#if CHCONFIGI_TSAN
  const std::shared_ptr<Object> probe = holder.shared();
  return probe != nullptr && probe.use_count() == 2;
#else
  if (holder.get() == nullptr || holder.shared().use_count() != 1) {
    return false;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
#endif
}

// Makes a list that is decoded into ready for `count` elements: the extras go, and a buffer more
// than twice as large as `count` needs, grown by an earlier list, is given up for one of the right
// size. A list kept for the next request so holds what a new one would, not the most any earlier
// request made it hold.
template <typename List>
inline void FitForCount(List& list, size_t count) {
  if (list.size() > count) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(count), list.end());
  }
  if (list.capacity() / 2 > count) [[unlikely]] {
    List fitted;
    fitted.reserve(count);
    fitted.insert(fitted.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list.swap(fitted);
  } else {
    list.reserve(count);
  }
}

// The list of one builder's last addContradiction call, kept for its next one. All the lists kept
// in the process together hold at most kBudgetBytes (ipc2/budgets.h says how it fits the others), as decoding charged
// them to their requests (ByteStream::Decoded; a list decoded into keeps no buffer over twice what its values need, so
// it holds about that); a list over that budget is not kept. Thread-safe.
class SparePredicateList {
 public:
  static constexpr int64_t kBudgetBytes = zyk::proglibs::ipc2::budgets::kKeptListsBytes;

  SparePredicateList() = default;
  ~SparePredicateList();
  SparePredicateList(const SparePredicateList&) = delete;
  SparePredicateList& operator=(const SparePredicateList&) = delete;

  // The kept list, or an empty one; the spare is empty afterwards.
  std::vector<Predicate> Take();
  // Keeps `list`, which holds `bytes`, when the budget allows, and returns whether it did; `list`
  // is left empty then, and as it was otherwise.
  bool Keep(std::vector<Predicate>& list, int64_t bytes);

  // The bytes that all kept lists hold now (for tests).
  static int64_t KeptBytes();

 private:
  void Release();

  std::mutex mutex_;
  std::vector<Predicate> list_;
  int64_t charged_ = 0;
};

}  // namespace zyk::iface::chconfigi::detail
