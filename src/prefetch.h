// SPDX-License-Identifier: MIT
// Walking a long predicate list, whether to encode it or to decode into its objects, goes from
// memory (a long list rarely fits a core's cache), and every predicate is a chain of pointers:
// holder, held object, element buffer, and for ranges each range's own object. Asking for the links
// a few predicates ahead lets their cache misses overlap instead of queueing. Internal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "chconfigi/predicate.h"
#include "values/valueaccess.h"

namespace zyk::iface::chconfigi::detail {

inline constexpr size_t kPrefetchObjectsAhead = 16;
inline constexpr size_t kPrefetchElementsAhead = 8;      // the held object is in cache by then
inline constexpr size_t kPrefetchRangeObjectsAhead = 4;  // and the element buffer by then
inline constexpr size_t kCacheLine = 64;
inline constexpr size_t kPrefetchedElementBytes = 512;

inline void Prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

template <typename Element>
void PrefetchBuffer(const std::vector<Element>& elements) {
  const auto* bytes = reinterpret_cast<const char*>(elements.data());
  const size_t size = std::min(elements.size() * sizeof(Element), kPrefetchedElementBytes);
  for (size_t offset = 0; offset < size; offset += kCacheLine) {
    Prefetch(bytes + offset);
  }
}

inline void PrefetchElements(const PredicateImpl& object) {
  switch (object.kind()) {
    case PredicateKind::kSymbolic:
      PrefetchBuffer(static_cast<const SymbolicPredicateImpl&>(object).includedValues);
      break;
    case PredicateKind::kNumeric:
      PrefetchBuffer(static_cast<const NumericPredicateImpl&>(object).includedValues);
      break;
    case PredicateKind::kPlain:
      break;
  }
}

// The object of each range of a numeric predicate: one block per range.
inline void PrefetchRangeObjects(const PredicateImpl& object) {
  if (object.kind() == PredicateKind::kNumeric) {
    for (const Range& range : static_cast<const NumericPredicateImpl&>(object).includedValues) {
      Prefetch(&ValueAccess::of(range));
    }
  }
}

// Before predicate i of the list is visited.
inline void PrefetchAhead(const std::vector<Predicate>& list, size_t i) {
  if (i + kPrefetchObjectsAhead < list.size()) {
    Prefetch(&ValueAccess::of(list[i + kPrefetchObjectsAhead]));
  }
  if (i + kPrefetchElementsAhead < list.size()) {
    PrefetchElements(ValueAccess::of(list[i + kPrefetchElementsAhead]));
  }
  if (i + kPrefetchRangeObjectsAhead < list.size()) {
    PrefetchRangeObjects(ValueAccess::of(list[i + kPrefetchRangeObjectsAhead]));
  }
}

}  // namespace zyk::iface::chconfigi::detail
