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

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "chconfigi/predicate.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"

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

// The list of one builder's last addContradiction call, kept for its next one. All the lists kept
// in the process together hold at most kBudgetBytes, as decoding charged them to their requests
// (ByteStream::Decoded; a list decoded into keeps no buffer over twice what its values need, so it
// holds about that); a list over that budget is not kept. Thread-safe.
class SparePredicateList {
 public:
  static constexpr int64_t kBudgetBytes = 128 * 1024 * 1024;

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
