// SPDX-License-Identifier: MIT
// The wire layouts of the value types (chconfigi/marshallers.h describes them) as functions on a
// stream. The marshallers are made of them (marshallers.cpp), and decoding into an earlier
// predicate list (predicatelistreuse.cpp) reads with the same ones, so that both decode alike.
// Internal to the binding.
//
// Readers of lists take the list to read into: empty for a new list, or an earlier request's list,
// whose objects are overwritten where nothing else holds them (predicatelistreuse.h).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chconfigi/marshallers.h"
#include "chconfigiprotocol.h"
#include "ipc2/budgets.h"
#include "ipc2/marshallers.h"
#include "values/predicateimpl.h"
#include "values/rangeimpl.h"

namespace zyk::iface::chconfigi::detail {

inline constexpr int kIntSize = 4;
inline constexpr int kCountSize = 4;
inline constexpr int kRangeSize = 2 * kIntSize;

enum KindTag : int32_t { KIND_PLAIN = 0, KIND_SYMBOLIC = 1, KIND_NUMERIC = 2 };

// The fewest bytes an element of a list takes on the wire: a count a peer sends is checked against
// them before anything is reserved.
inline constexpr int32_t kMinimumRangeSize = kRangeSize;
inline constexpr int32_t kMinimumStringSize = 4;
inline constexpr int32_t kMinimumPredicateSize = 4;

// What a decoded value holds on the heap besides its slot in a list: the object its PValue holds,
// with the shared pointer's counts beside it. Decoding charges it to the stream's decode allowance.
template <typename Object>
inline constexpr int64_t kDecodedObjectBytes =
    static_cast<int64_t>(sizeof(Object)) + zyk::proglibs::ipc2::budgets::kSharedObjectOverhead;

// Counts and the contradiction type are raw ints, written with the stream itself; bounds and kind
// tags are ints, and names and symbols strings, written with the runtime's marshallers.
inline void WriteRawInt(const ByteStreamPtr& stream, int32_t value) { PutRawInt(stream->Extend(kRawIntSize), value); }
inline int32_t ReadRawInt(const ByteStreamPtr& stream) { return GetRawInt(stream->Read(kRawIntSize)); }

// Sizes add up in 64 bits; a value too large for one message is an error, not a wrapped size.
[[noreturn]] void ThrowTooLarge(int64_t size, const char* what);

// Inline: sizing a list calls it for every element, and the test almost never fails.
inline int CheckedSize(int64_t size, const char* what) {
  if (size > std::numeric_limits<int32_t>::max()) [[unlikely]] {
    ThrowTooLarge(size, what);
  }
  return static_cast<int>(size);
}

// A count read from a peer. Every element takes at least `minimumElementSize` bytes, so a count the
// remaining bytes cannot hold is refused at once instead of decoding up to 2^31 elements first.
// Reserving room for an accepted count is therefore bounded by the bytes actually received, and
// charged to the stream's decode allowance (`elementBytes` each) before anything is reserved: a
// server bounds what one request may decode into.
int32_t ReadCount(const ByteStreamPtr& stream, int32_t minimumElementSize, int64_t elementBytes, const char* what);

inline int64_t StringSize(const std::string& value) { return zyk::proglibs::ipc2::StringMarshaller::SizeOf(value); }

// Readers; writers and sizes are the marshallers' own (marshallers.cpp).
void ReadRanges(const ByteStreamPtr& stream, std::vector<Range>& target);
void ReadSymbols(const ByteStreamPtr& stream, SymbolList& target, const ConnectionHandlerPtr& handler);

// A predicate's own encoding, by the object it holds (no kind tag).
Predicate ReadPlain(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler);
SymbolicPredicate ReadSymbolic(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler);
NumericPredicate ReadNumeric(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler);

// A predicate behind its kind tag; an unknown tag reads as a plain predicate with an empty name.
Predicate ReadAnyKind(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler);

// Writes what PredicateListMarshaller::Encode writes when the stream has room for all of it, and
// returns false otherwise, leaving the stream with a part of the list: the caller gives the stream
// up. For a request sized from a guess, which may fall short.
bool TryWritePredicateList(const ByteStreamPtr& stream, const std::vector<Predicate>& predicates,
                           const ConnectionHandlerPtr& handler);

}  // namespace zyk::iface::chconfigi::detail
