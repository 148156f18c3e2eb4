// SPDX-License-Identifier: MIT
// The value encodings: the layouts of chconfigi/marshallers.h and the marshallers made of them.
// Decoding into an earlier predicate list is in predicatelistreuse.cpp, interface references are
// with the rest of remoting (brokers/references.cpp).
#include "chconfigi/marshallers.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "predicatelistreuse.h"
#include "prefetch.h"
#include "valuelayouts.h"
#include "values/valueaccess.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

namespace detail {

namespace {

template <typename List>
void CheckCount(const List& list, const char* what) {
  if (list.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error(std::string(what) + " has " + std::to_string(list.size()) +
                            " elements, more than a count can carry");
  }
}

int64_t RoomLeft(const ByteStreamPtr& stream) { return static_cast<int64_t>(stream->Capacity()) - stream->Size(); }

// What a writer does when the stream has no room for its value: a marshaller's Encode throws
// StreamError, a write into a request sized from a guess says so and the caller sizes exactly.
enum class IfNoRoom { kThrow, kReturnFalse };

void WriteRange(const ByteStreamPtr& stream, const RangeImpl& bounds, const ConnectionHandlerPtr& handler) {
  ipc2::IntMarshaller::Encode(stream, bounds.lowerBound, handler);
  ipc2::IntMarshaller::Encode(stream, bounds.upperBound, handler);
}

int RangeListSize(const std::vector<Range>& ranges) {
  return CheckedSize(kCountSize + static_cast<int64_t>(ranges.size()) * kRangeSize, "range list");
}

// The room for the whole list is checked first, so a list that does not fit leaves the stream as it
// was. (A predicate list is written predicate by predicate: one that does not fit leaves a part behind.)
template <IfNoRoom ifNoRoom>
bool WriteRanges(const ByteStreamPtr& stream, const std::vector<Range>& ranges) {
  const int64_t needed = kCountSize + static_cast<int64_t>(ranges.size()) * kRangeSize;
  const int64_t room = RoomLeft(stream);
  if (needed > room) {
    if constexpr (ifNoRoom == IfNoRoom::kReturnFalse) {
      return false;
    }
    throw ipc2::StreamError("range list of " + std::to_string(ranges.size()) + " ranges needs " +
                            std::to_string(needed) + " bytes, " + std::to_string(room) + " free in the stream");
  }
  CheckCount(ranges, "range list");
  // Each range's object is a separate block: ask for all of them before reading the first.
  for (const Range& range : ranges) {
    Prefetch(&ValueAccess::of(range));
  }
  // Room for all of it is known to be there: one Extend, then plain stores.
  uint8_t* out = stream->Extend(static_cast<int32_t>(needed));
  PutRawInt(out, static_cast<int32_t>(ranges.size()));
  out += kCountSize;
  for (const Range& range : ranges) {
    const RangeImpl& bounds = ValueAccess::of(range);
    PutRawInt(out, bounds.lowerBound);
    PutRawInt(out + kIntSize, bounds.upperBound);
    out += kRangeSize;
  }
  return true;
}

int SymbolListSize(const SymbolList& symbols) {
  int64_t size = kCountSize;
  for (const std::string& symbol : symbols) {
    size += StringSize(symbol);
  }
  return CheckedSize(size, "symbol list");
}

// Like a range list, the whole list is sized and its room checked first, then written with one
// Extend: a list that does not fit leaves the stream as it was.
template <IfNoRoom ifNoRoom>
bool WriteSymbols(const ByteStreamPtr& stream, const SymbolList& symbols) {
  CheckCount(symbols, "symbol list");
  const int64_t needed = SymbolListSize(symbols);
  const int64_t room = RoomLeft(stream);
  if (needed > room) {
    if constexpr (ifNoRoom == IfNoRoom::kReturnFalse) {
      return false;
    }
    throw ipc2::StreamError("symbol list of " + std::to_string(symbols.size()) + " symbols needs " +
                            std::to_string(needed) + " bytes, " + std::to_string(room) + " free in the stream");
  }
  uint8_t* out = stream->Extend(static_cast<int32_t>(needed));
  PutRawInt(out, static_cast<int32_t>(symbols.size()));
  out += kCountSize;
  for (const std::string& symbol : symbols) {
    const auto length = static_cast<int32_t>(symbol.size());  // SymbolListSize checked it
    PutRawInt(out, length);
    ipc2::CopyBytes(out + kIntSize, symbol.data(), symbol.size());
    out += kIntSize + length;
  }
  return true;
}

int NumericSize(const NumericPredicateImpl& value) {
  return CheckedSize(StringSize(value.name) + RangeListSize(value.includedValues), "numeric predicate");
}

int SymbolicSize(const SymbolicPredicateImpl& value) {
  return CheckedSize(StringSize(value.name) + SymbolListSize(value.includedValues), "symbolic predicate");
}

// The kind follows the class of the held object, as instanceOf tests it.
int AnyKindSize(const Predicate& value) {
  const PredicateImpl& object = ValueAccess::of(value);
  int64_t size = kIntSize;
  switch (object.kind()) {
    case PredicateKind::kSymbolic:
      size += SymbolicSize(static_cast<const SymbolicPredicateImpl&>(object));
      break;
    case PredicateKind::kNumeric:
      size += NumericSize(static_cast<const NumericPredicateImpl&>(object));
      break;
    case PredicateKind::kPlain:
      size += CheckedSize(StringSize(object.name), "predicate");
      break;
  }
  return CheckedSize(size, "predicate");
}

// A predicate behind its kind tag. The tag and the name are checked for room here, the list that
// follows by its own writer, so that nothing is sized twice.
template <IfNoRoom ifNoRoom>
bool WriteAnyKind(const ByteStreamPtr& stream, const Predicate& value, const ConnectionHandlerPtr& handler) {
  const PredicateImpl& object = ValueAccess::of(value);
  if constexpr (ifNoRoom == IfNoRoom::kReturnFalse) {
    if (kIntSize + StringSize(object.name) > RoomLeft(stream)) {
      return false;
    }
  }
  switch (object.kind()) {
    case PredicateKind::kSymbolic:
      ipc2::IntMarshaller::Encode(stream, KIND_SYMBOLIC, handler);
      ipc2::StringMarshaller::Encode(stream, object.name, handler);
      return WriteSymbols<ifNoRoom>(stream, static_cast<const SymbolicPredicateImpl&>(object).includedValues);
    case PredicateKind::kNumeric:
      ipc2::IntMarshaller::Encode(stream, KIND_NUMERIC, handler);
      ipc2::StringMarshaller::Encode(stream, object.name, handler);
      return WriteRanges<ifNoRoom>(stream, static_cast<const NumericPredicateImpl&>(object).includedValues);
    case PredicateKind::kPlain:
      ipc2::IntMarshaller::Encode(stream, KIND_PLAIN, handler);
      ipc2::StringMarshaller::Encode(stream, object.name, handler);
      return true;
  }
  return true;
}

template <IfNoRoom ifNoRoom>
bool WritePredicateList(const ByteStreamPtr& stream, const std::vector<Predicate>& predicates,
                        const ConnectionHandlerPtr& handler) {
  CheckCount(predicates, "predicate list");
  if constexpr (ifNoRoom == IfNoRoom::kReturnFalse) {
    if (RoomLeft(stream) < kCountSize) {
      return false;
    }
  }
  WriteRawInt(stream, static_cast<int32_t>(predicates.size()));
  for (size_t i = 0; i < predicates.size(); ++i) {
    PrefetchAhead(predicates, i);
    if (!WriteAnyKind<ifNoRoom>(stream, predicates[i], handler)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ThrowTooLarge(int64_t size, const char* what) {
  throw std::length_error(std::string(what) + " needs " + std::to_string(size) +
                          " bytes, more than one message can hold");
}

int32_t ReadCount(const ByteStreamPtr& stream, int32_t minimumElementSize, int64_t elementBytes, const char* what) {
  const int32_t count = ReadRawInt(stream);
  if (count < 1) {
    return 0;
  }
  const int64_t needed = static_cast<int64_t>(count) * minimumElementSize;
  if (needed > stream->Remaining()) {
    throw ipc2::StreamError(std::string(what) + " count " + std::to_string(count) + " needs at least " +
                            std::to_string(needed) + " bytes, " + std::to_string(stream->Remaining()) +
                            " remain in the stream");
  }
  stream->ChargeDecoded(count * elementBytes);
  return count;
}

// --- lists ---

// Range objects of `target` are overwritten where nothing else holds them, so that a list of the
// same length allocates nothing.
void ReadRanges(const ByteStreamPtr& stream, std::vector<Range>& target) {
  const auto count = static_cast<size_t>(
      ReadCount(stream, kMinimumRangeSize, sizeof(Range) + kDecodedObjectBytes<RangeImpl>, "range list"));
  FitForCount(target, count);
  // (The list's decoding asked for the range objects a few predicates ahead.)
  // ReadCount made sure the stream holds them all, a range being exactly kMinimumRangeSize bytes.
  const uint8_t* in = stream->Read(static_cast<int32_t>(count) * kRangeSize);
  for (size_t i = 0; i < count; ++i, in += kRangeSize) {
    const int32_t lowerBound = GetRawInt(in);
    const int32_t upperBound = GetRawInt(in + kIntSize);
    if (i == target.size()) {
      target.emplace_back(lowerBound, upperBound);
    } else if (auto& holder = ValueAccess::holder(target[i]); OnlyHolder(holder)) {
      holder->lowerBound = lowerBound;
      holder->upperBound = upperBound;
    } else {
      target[i] = Range(lowerBound, upperBound);
    }
  }
}

void ReadSymbols(const ByteStreamPtr& stream, SymbolList& target, const ConnectionHandlerPtr& handler) {
  const auto count = static_cast<size_t>(ReadCount(stream, kMinimumStringSize, sizeof(std::string), "symbol list"));
  FitForCount(target, count);
  // Short symbols into the strings already there are read from the stream's bytes directly, with
  // one Read at the end: through the stream, every length and text costs a bounds check and a
  // position update that the compiler cannot keep in registers. A symbol this loop does not take
  // (a long one, which the allowance is charged for, a new string, or bytes that do not add up)
  // and all after it go the regular way, which also gives the regular errors.
  const uint8_t* const start = stream->Data() + stream->ReadPosition();
  const uint8_t* const end = start + stream->Remaining();
  const uint8_t* in = start;
  constexpr int32_t kShortSymbol = 15;  // held inside the string object: nothing to charge
  size_t i = 0;
  for (; i < target.size(); ++i) {
    if (end - in < kIntSize) break;
    const int32_t length = GetRawInt(in);
    if (length < 0 || length > kShortSymbol || length > end - in - kIntSize) break;
    ipc2::AssignBytes(target[i], in + kIntSize, static_cast<size_t>(length));
    in += kIntSize + length;
  }
  stream->Read(static_cast<int32_t>(in - start));
  for (; i < count; ++i) {
    if (i == target.size()) {
      target.emplace_back();
    }
    ipc2::StringMarshaller::DecodeInto(stream, target[i], handler);
  }
}

// --- predicates ---

NumericPredicate ReadNumeric(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler) {
  NumericPredicate predicate;
  NumericPredicateImpl& target = ValueAccess::of(predicate);
  target.name = ipc2::StringMarshaller::Decode(stream, handler);
  ReadRanges(stream, target.includedValues);
  return predicate;
}

SymbolicPredicate ReadSymbolic(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler) {
  SymbolicPredicate predicate;
  SymbolicPredicateImpl& target = ValueAccess::of(predicate);
  target.name = ipc2::StringMarshaller::Decode(stream, handler);
  ReadSymbols(stream, target.includedValues, handler);
  return predicate;
}

Predicate ReadPlain(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler) {
  Predicate predicate;
  ValueAccess::of(predicate).name = ipc2::StringMarshaller::Decode(stream, handler);
  return predicate;
}

Predicate ReadAnyKind(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler) {
  switch (ipc2::IntMarshaller::Decode(stream, handler)) {
    case KIND_PLAIN:
      stream->ChargeDecoded(kDecodedObjectBytes<PredicateImpl>);
      return ReadPlain(stream, handler);
    case KIND_SYMBOLIC:
      stream->ChargeDecoded(kDecodedObjectBytes<SymbolicPredicateImpl>);
      // Moving keeps the symbolic object and its copy function inside the Predicate.
      return Predicate(ReadSymbolic(stream, handler));
    case KIND_NUMERIC:
      stream->ChargeDecoded(kDecodedObjectBytes<NumericPredicateImpl>);
      return Predicate(ReadNumeric(stream, handler));
    default:
      stream->ChargeDecoded(kDecodedObjectBytes<PredicateImpl>);
      return Predicate();
  }
}

bool TryWritePredicateList(const ByteStreamPtr& stream, const std::vector<Predicate>& predicates,
                           const ConnectionHandlerPtr& handler) {
  return WritePredicateList<IfNoRoom::kReturnFalse>(stream, predicates, handler);
}

}  // namespace detail

using detail::ValueAccess;
using namespace detail;  // the layouts of valuelayouts.h

// --- ContradictionType ---

void ContradictionTypeMarshaller::Encode(ByteStreamPtr stream, ContradictionType value, ConnectionHandlerPtr) {
  WriteRawInt(stream, static_cast<int32_t>(value));
}

ContradictionType ContradictionTypeMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr) {
  return static_cast<ContradictionType>(ReadRawInt(stream));
}

int ContradictionTypeMarshaller::SizeOf(ContradictionType) { return kIntSize; }

// --- Range ---

void RangeMarshaller::Encode(ByteStreamPtr stream, const Range& value, ConnectionHandlerPtr handler,
                             InterfaceBrokersPtr) {
  WriteRange(stream, ValueAccess::of(value), handler);
}

Range RangeMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  // Two statements: the bounds must be read in order.
  const int32_t lowerBound = ipc2::IntMarshaller::Decode(stream, handler);
  const int32_t upperBound = ipc2::IntMarshaller::Decode(stream, handler);
  return Range(lowerBound, upperBound);
}

int RangeMarshaller::SizeOf(const Range&) { return kRangeSize; }

// --- range list ---

void RangeListMarshaller::Encode(ByteStreamPtr stream, const std::vector<Range>& value, ConnectionHandlerPtr,
                                 InterfaceBrokersPtr) {
  WriteRanges<IfNoRoom::kThrow>(stream, value);
}

std::vector<Range> RangeListMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr, InterfaceBrokersPtr) {
  std::vector<Range> ranges;
  ReadRanges(stream, ranges);
  return ranges;
}

int RangeListMarshaller::SizeOf(const std::vector<Range>& value) { return RangeListSize(value); }

// --- SymbolList ---

void SymbolListMarshaller::Encode(ByteStreamPtr stream, const SymbolList& value, ConnectionHandlerPtr,
                                  InterfaceBrokersPtr) {
  WriteSymbols<IfNoRoom::kThrow>(stream, value);
}

SymbolList SymbolListMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  SymbolList symbols;
  ReadSymbols(stream, symbols, handler);
  return symbols;
}

int SymbolListMarshaller::SizeOf(const SymbolList& value) { return SymbolListSize(value); }

// --- Predicate (name only) ---

void PredicateMarshaller::Encode(ByteStreamPtr stream, const Predicate& value, ConnectionHandlerPtr handler,
                                 InterfaceBrokersPtr) {
  ipc2::StringMarshaller::Encode(stream, ValueAccess::of(value).name, handler);
}

Predicate PredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  return ReadPlain(stream, handler);
}

int PredicateMarshaller::SizeOf(const Predicate& value) {
  return CheckedSize(StringSize(ValueAccess::of(value).name), "predicate");
}

// --- NumericPredicate ---

void NumericPredicateMarshaller::Encode(ByteStreamPtr stream, const NumericPredicate& value,
                                        ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  const NumericPredicateImpl& object = ValueAccess::of(value);
  ipc2::StringMarshaller::Encode(stream, object.name, handler);
  WriteRanges<IfNoRoom::kThrow>(stream, object.includedValues);
}

NumericPredicate NumericPredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler,
                                                    InterfaceBrokersPtr) {
  return ReadNumeric(stream, handler);
}

int NumericPredicateMarshaller::SizeOf(const NumericPredicate& value) { return NumericSize(ValueAccess::of(value)); }

// --- SymbolicPredicate ---

void SymbolicPredicateMarshaller::Encode(ByteStreamPtr stream, const SymbolicPredicate& value,
                                         ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  const SymbolicPredicateImpl& object = ValueAccess::of(value);
  ipc2::StringMarshaller::Encode(stream, object.name, handler);
  WriteSymbols<IfNoRoom::kThrow>(stream, object.includedValues);
}

SymbolicPredicate SymbolicPredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler,
                                                      InterfaceBrokersPtr) {
  return ReadSymbolic(stream, handler);
}

int SymbolicPredicateMarshaller::SizeOf(const SymbolicPredicate& value) { return SymbolicSize(ValueAccess::of(value)); }

// --- Predicate of any kind ---

void PredicateDispatcher::Encode(ByteStreamPtr stream, const Predicate& value, ConnectionHandlerPtr handler,
                                 InterfaceBrokersPtr) {
  WriteAnyKind<IfNoRoom::kThrow>(stream, value, handler);
}

Predicate PredicateDispatcher::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  return ReadAnyKind(stream, handler);
}

int PredicateDispatcher::SizeOf(const Predicate& value) { return AnyKindSize(value); }

// --- predicate list ---

void PredicateListMarshaller::Encode(ByteStreamPtr stream, const std::vector<Predicate>& value,
                                     ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  WritePredicateList<IfNoRoom::kThrow>(stream, value, handler);
}

std::vector<Predicate> PredicateListMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler,
                                                       InterfaceBrokersPtr) {
  std::vector<Predicate> predicates;
  detail::DecodePredicateListInto(stream, predicates, handler);
  return predicates;
}

int PredicateListMarshaller::SizeOf(const std::vector<Predicate>& value) {
  int64_t size = kCountSize;
  for (size_t i = 0; i < value.size(); ++i) {
    PrefetchAhead(value, i);
    size += AnyKindSize(value[i]);
  }
  return CheckedSize(size, "predicate list");
}

}  // namespace zyk::iface::chconfigi
