// SPDX-License-Identifier: MIT
// Value encodings and interface references (layouts in chconfigi/marshallers.h).
#include "chconfigi/marshallers.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "brokers/factories.h"
#include "chconfigi/brokers.h"
#include "chconfigiprotocol.h"
#include "chconfigitrace.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "sparepredicates.h"
#include "values/valueaccess.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

using detail::ValueAccess;

constexpr const char* kSourceFile = "chconfigimarshaller";
constexpr int kIntSize = 4;
constexpr int kCountSize = 4;
constexpr int kRangeSize = 2 * kIntSize;

enum KindTag : int32_t { KIND_PLAIN = 0, KIND_SYMBOLIC = 1, KIND_NUMERIC = 2 };

#if defined(__SANITIZE_THREAD__)
#  define CHCONFIGI_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define CHCONFIGI_TSAN 1
#  endif
#endif

// A long list is walked from memory (it rarely fits a core's cache), and every predicate is a chain
// of pointers: holder, held object, element buffer, and for ranges each range's own object. Asking
// for the links a few predicates ahead lets their cache misses overlap instead of queueing.
constexpr size_t kPrefetchObjectsAhead = 16;
constexpr size_t kPrefetchElementsAhead = 8;      // the held object is in cache by then
constexpr size_t kPrefetchRangeObjectsAhead = 4;  // and the element buffer by then
constexpr size_t kCacheLine = 64;
constexpr size_t kPrefetchedElementBytes = 512;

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

void PrefetchElements(const PredicateImpl& held) {
  switch (held.kind()) {
    case PredicateKind::kSymbolic:
      PrefetchBuffer(static_cast<const SymbolicPredicateImpl&>(held).includedValues);
      break;
    case PredicateKind::kNumeric:
      PrefetchBuffer(static_cast<const NumericPredicateImpl&>(held).includedValues);
      break;
    case PredicateKind::kPlain:
      break;
  }
}

// The object of each range of a numeric predicate: one block per range.
void PrefetchRangeObjects(const PredicateImpl& held) {
  if (held.kind() == PredicateKind::kNumeric) {
    for (const Range& range : static_cast<const NumericPredicateImpl&>(held).includedValues) {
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

// Counts and the contradiction type are raw ints, written with the stream itself; bounds and kind
// tags are ints, and names and symbols strings, written with the runtime's marshallers.

void WriteRawInt(const ByteStreamPtr& stream, int32_t value) { PutRawInt(stream->Extend(kRawIntSize), value); }

int32_t ReadRawInt(const ByteStreamPtr& stream) { return GetRawInt(stream->Read(kRawIntSize)); }

// Sizes add up in 64 bits; a value too large for one message is an error, not a wrapped size.
[[noreturn]] void ThrowTooLarge(int64_t size, const char* what) {
  throw std::length_error(std::string(what) + " needs " + std::to_string(size) +
                          " bytes, more than one message can hold");
}

// Inline: sizing a list calls it for every element, and the test almost never fails.
inline int CheckedSize(int64_t size, const char* what) {
  if (size > std::numeric_limits<int32_t>::max()) [[unlikely]] {
    ThrowTooLarge(size, what);
  }
  return static_cast<int>(size);
}

template <typename List>
void CheckCount(const List& list, const char* what) {
  if (list.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error(std::string(what) + " has " + std::to_string(list.size()) +
                            " elements, more than a count can carry");
  }
}

template <typename List>
void WriteCount(const ByteStreamPtr& stream, const List& list, const char* what) {
  CheckCount(list, what);
  WriteRawInt(stream, static_cast<int32_t>(list.size()));
}

// What a decoded value holds on the heap besides its slot in a list: the object its PValue holds,
// with the shared pointer's counts beside it.
template <typename Held>
constexpr int64_t kHeldBytes = static_cast<int64_t>(sizeof(Held)) + 16;

// A count read from a peer. Every element takes at least `minimumElementSize` bytes, so a count the
// remaining bytes cannot hold is refused at once instead of decoding up to 2^31 elements first.
// Reserving room for an accepted count is therefore bounded by the bytes actually received, and
// charged to the stream's decode allowance (`elementBytes` each) before anything is reserved: a
// server bounds what one request may decode into.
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

constexpr int32_t kMinimumRangeSize = kRangeSize;
constexpr int32_t kMinimumStringSize = 4;
constexpr int32_t kMinimumPredicateSize = 4;

// --- ints and strings: the runtime's encodings ---

int64_t StringSize(const std::string& value) { return ipc2::StringMarshaller::SizeOf(value); }

// --- lists ---

int RangeListSize(const std::vector<Range>& ranges) {
  return CheckedSize(kCountSize + static_cast<int64_t>(ranges.size()) * kRangeSize, "range list");
}

void WriteRange(const ByteStreamPtr& stream, const RangeImpl& bounds, const ConnectionHandlerPtr& handler) {
  ipc2::IntMarshaller::Encode(stream, bounds.lowerBound, handler);
  ipc2::IntMarshaller::Encode(stream, bounds.upperBound, handler);
}

// The room for the whole list is checked first, so a list that does not fit leaves the stream as it
// was. (A predicate list is written predicate by predicate: one that does not fit leaves a part behind.)
void WriteRanges(const ByteStreamPtr& stream, const std::vector<Range>& ranges,
                 const ConnectionHandlerPtr& /*handler*/) {
  const int64_t needed = kCountSize + static_cast<int64_t>(ranges.size()) * kRangeSize;
  const int64_t room = static_cast<int64_t>(stream->Capacity()) - stream->Size();
  if (needed > room) {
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
}

// Whether a decoded value may be overwritten in place: it holds an object, and no other holder
// shares that object (a predicate's share() view an implementation kept, say).
//
// use_count() is a relaxed load. A view may just have been let go on another thread after reading
// the object there; the acquire fence orders those reads before the writes that follow here (the
// view's release of the count synchronizes with it). ThreadSanitizer does not model fences, so
// under it an acquiring increment of the count (a copy of the pointer) stands in for the fence.
template <typename Impl>
bool OnlyHolder(const zyk::proglibs::ipc2::PValue<Impl>& holder) {
#if CHCONFIGI_TSAN
  const std::shared_ptr<Impl> probe = holder.shared();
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
void FitForCount(List& list, size_t count) {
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

// Reads a range list into `target`: empty for a new list, or the list of an earlier request, whose
// range objects are overwritten where nothing else holds them, so that a list of the same length
// allocates nothing.
void ReadRanges(const ByteStreamPtr& stream, std::vector<Range>& target, const ConnectionHandlerPtr& /*handler*/) {
  const auto count =
      static_cast<size_t>(ReadCount(stream, kMinimumRangeSize, sizeof(Range) + kHeldBytes<RangeImpl>, "range list"));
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

int SymbolListSize(const SymbolList& symbols) {
  int64_t size = kCountSize;
  for (const std::string& symbol : symbols) {
    size += StringSize(symbol);
  }
  return CheckedSize(size, "symbol list");
}

// Like a range list, the whole list is sized and its room checked first, then written with one
// Extend: a list that does not fit leaves the stream as it was.
void WriteSymbols(const ByteStreamPtr& stream, const SymbolList& symbols, const ConnectionHandlerPtr& /*handler*/) {
  CheckCount(symbols, "symbol list");
  const int64_t needed = SymbolListSize(symbols);
  const int64_t room = static_cast<int64_t>(stream->Capacity()) - stream->Size();
  if (needed > room) {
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
}

// Reads a symbol list into `target`, which is empty for a new list or an earlier request's list.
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

// --- predicates, by the object they hold ---

int NumericSize(const NumericPredicateImpl& value) {
  return CheckedSize(StringSize(value.name) + RangeListSize(value.includedValues), "numeric predicate");
}

void WriteNumeric(const ByteStreamPtr& stream, const NumericPredicateImpl& value, const ConnectionHandlerPtr& handler) {
  ipc2::StringMarshaller::Encode(stream, value.name, handler);
  WriteRanges(stream, value.includedValues, handler);
}

NumericPredicate ReadNumeric(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler) {
  NumericPredicate predicate;
  NumericPredicateImpl& target = ValueAccess::of(predicate);
  target.name = ipc2::StringMarshaller::Decode(stream, handler);
  ReadRanges(stream, target.includedValues, handler);
  return predicate;
}

int SymbolicSize(const SymbolicPredicateImpl& value) {
  return CheckedSize(StringSize(value.name) + SymbolListSize(value.includedValues), "symbolic predicate");
}

void WriteSymbolic(const ByteStreamPtr& stream, const SymbolicPredicateImpl& value,
                   const ConnectionHandlerPtr& handler) {
  ipc2::StringMarshaller::Encode(stream, value.name, handler);
  WriteSymbols(stream, value.includedValues, handler);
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

// The kind follows the class of the held object, as instanceOf tests it.
int AnyKindSize(const Predicate& value) {
  const PredicateImpl& held = ValueAccess::of(value);
  int64_t size = kIntSize;
  switch (held.kind()) {
    case PredicateKind::kSymbolic:
      size += SymbolicSize(static_cast<const SymbolicPredicateImpl&>(held));
      break;
    case PredicateKind::kNumeric:
      size += NumericSize(static_cast<const NumericPredicateImpl&>(held));
      break;
    case PredicateKind::kPlain:
      size += CheckedSize(StringSize(held.name), "predicate");
      break;
  }
  return CheckedSize(size, "predicate");
}

void WriteAnyKind(const ByteStreamPtr& stream, const Predicate& value, const ConnectionHandlerPtr& handler) {
  const PredicateImpl& held = ValueAccess::of(value);
  switch (held.kind()) {
    case PredicateKind::kSymbolic:
      ipc2::IntMarshaller::Encode(stream, KIND_SYMBOLIC, handler);
      WriteSymbolic(stream, static_cast<const SymbolicPredicateImpl&>(held), handler);
      break;
    case PredicateKind::kNumeric:
      ipc2::IntMarshaller::Encode(stream, KIND_NUMERIC, handler);
      WriteNumeric(stream, static_cast<const NumericPredicateImpl&>(held), handler);
      break;
    case PredicateKind::kPlain:
      ipc2::IntMarshaller::Encode(stream, KIND_PLAIN, handler);
      ipc2::StringMarshaller::Encode(stream, held.name, handler);
      break;
  }
}

Predicate ReadAnyKind(const ByteStreamPtr& stream, const ConnectionHandlerPtr& handler) {
  switch (ipc2::IntMarshaller::Decode(stream, handler)) {
    case KIND_PLAIN:
      stream->ChargeDecoded(kHeldBytes<PredicateImpl>);
      return ReadPlain(stream, handler);
    case KIND_SYMBOLIC:
      stream->ChargeDecoded(kHeldBytes<SymbolicPredicateImpl>);
      // Moving keeps the symbolic object and its copy function inside the Predicate.
      return Predicate(ReadSymbolic(stream, handler));
    case KIND_NUMERIC:
      stream->ChargeDecoded(kHeldBytes<NumericPredicateImpl>);
      return Predicate(ReadNumeric(stream, handler));
    default:
      stream->ChargeDecoded(kHeldBytes<PredicateImpl>);
      return Predicate();
  }
}

// The held object of `value` when it is of `kind` and may be overwritten in place, else null.
template <typename Impl>
Impl* ReusableObject(Predicate& value, PredicateKind kind) {
  auto& holder = ValueAccess::holder(value);
  if (!OnlyHolder(holder) || holder->kind() != kind) {
    return nullptr;
  }
  return static_cast<Impl*>(holder.get());
}

// As ReadAnyKind, into `target`: a predicate of the same kind is overwritten in place.
void ReadAnyKindInto(const ByteStreamPtr& stream, Predicate& target, const ConnectionHandlerPtr& handler) {
  switch (ipc2::IntMarshaller::Decode(stream, handler)) {
    case KIND_PLAIN:
      stream->ChargeDecoded(kHeldBytes<PredicateImpl>);
      if (auto* held = ReusableObject<PredicateImpl>(target, PredicateKind::kPlain)) {
        ipc2::StringMarshaller::DecodeInto(stream, held->name, handler);
      } else {
        target = ReadPlain(stream, handler);
      }
      return;
    case KIND_SYMBOLIC:
      stream->ChargeDecoded(kHeldBytes<SymbolicPredicateImpl>);
      if (auto* held = ReusableObject<SymbolicPredicateImpl>(target, PredicateKind::kSymbolic)) {
        ipc2::StringMarshaller::DecodeInto(stream, held->name, handler);
        ReadSymbols(stream, held->includedValues, handler);
      } else {
        target = Predicate(ReadSymbolic(stream, handler));
      }
      return;
    case KIND_NUMERIC:
      stream->ChargeDecoded(kHeldBytes<NumericPredicateImpl>);
      if (auto* held = ReusableObject<NumericPredicateImpl>(target, PredicateKind::kNumeric)) {
        ipc2::StringMarshaller::DecodeInto(stream, held->name, handler);
        ReadRanges(stream, held->includedValues, handler);
      } else {
        target = Predicate(ReadNumeric(stream, handler));
      }
      return;
    default:
      stream->ChargeDecoded(kHeldBytes<PredicateImpl>);
      target = Predicate();
      return;
  }
}

}  // namespace

namespace detail {

void DecodePredicateListInto(const ByteStreamPtr& stream, std::vector<Predicate>& target,
                             const ConnectionHandlerPtr& handler) {
  const auto count = static_cast<size_t>(ReadCount(stream, kMinimumPredicateSize, sizeof(Predicate), "predicate list"));
  FitForCount(target, count);
  for (size_t i = 0; i < count; ++i) {
    if (i == target.size()) {
      target.push_back(ReadAnyKind(stream, handler));
    } else {
      PrefetchAhead(target, i);  // the objects to overwrite are as scattered as those encoding reads
      ReadAnyKindInto(stream, target[i], handler);
    }
  }
}

}  // namespace detail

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

void RangeListMarshaller::Encode(ByteStreamPtr stream, const std::vector<Range>& value, ConnectionHandlerPtr handler,
                                 InterfaceBrokersPtr) {
  WriteRanges(stream, value, handler);
}

std::vector<Range> RangeListMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler,
                                               InterfaceBrokersPtr) {
  std::vector<Range> ranges;
  ReadRanges(stream, ranges, handler);
  return ranges;
}

int RangeListMarshaller::SizeOf(const std::vector<Range>& value) { return RangeListSize(value); }

// --- SymbolList ---

void SymbolListMarshaller::Encode(ByteStreamPtr stream, const SymbolList& value, ConnectionHandlerPtr handler,
                                  InterfaceBrokersPtr) {
  WriteSymbols(stream, value, handler);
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
  WriteNumeric(stream, ValueAccess::of(value), handler);
}

NumericPredicate NumericPredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler,
                                                    InterfaceBrokersPtr) {
  return ReadNumeric(stream, handler);
}

int NumericPredicateMarshaller::SizeOf(const NumericPredicate& value) { return NumericSize(ValueAccess::of(value)); }

// --- SymbolicPredicate ---

void SymbolicPredicateMarshaller::Encode(ByteStreamPtr stream, const SymbolicPredicate& value,
                                         ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  WriteSymbolic(stream, ValueAccess::of(value), handler);
}

SymbolicPredicate SymbolicPredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler,
                                                      InterfaceBrokersPtr) {
  return ReadSymbolic(stream, handler);
}

int SymbolicPredicateMarshaller::SizeOf(const SymbolicPredicate& value) { return SymbolicSize(ValueAccess::of(value)); }

// --- Predicate of any kind ---

void PredicateDispatcher::Encode(ByteStreamPtr stream, const Predicate& value, ConnectionHandlerPtr handler,
                                 InterfaceBrokersPtr) {
  WriteAnyKind(stream, value, handler);
}

Predicate PredicateDispatcher::Decode(ByteStreamPtr stream, ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  return ReadAnyKind(stream, handler);
}

int PredicateDispatcher::SizeOf(const Predicate& value) { return AnyKindSize(value); }

// --- predicate list ---

void PredicateListMarshaller::Encode(ByteStreamPtr stream, const std::vector<Predicate>& value,
                                     ConnectionHandlerPtr handler, InterfaceBrokersPtr) {
  WriteCount(stream, value, "predicate list");
  for (size_t i = 0; i < value.size(); ++i) {
    PrefetchAhead(value, i);
    WriteAnyKind(stream, value[i], handler);
  }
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

// --- interface references ---

namespace {

// The id to write for a reference: on the server the id of the object's stub on this connection
// (found or made through the stub factory), on the client the id of the proxy itself.
template <typename Interface>
int32_t ReferenceId(bool server, const std::shared_ptr<Interface>& reference,
                    const ConnectionHandlerPtr& connectionHandler, const char* interfaceName,
                    ipc2::StubFactory factory) {
  if (server) {
    auto stub =
        connectionHandler->GetOrCreateStub(static_cast<void*>(reference.get()), interfaceName, std::move(factory));
    if (!stub) {
      throw std::runtime_error(std::string("chconfigi: the broker made no stub for a ") + interfaceName +
                               " reference on " + connectionHandler->PeerName());
    }
    return stub->GetObjectId();
  }
  auto proxy = std::dynamic_pointer_cast<ipc2::IProxy>(reference);
  if (!proxy) {
    throw std::invalid_argument(std::string("chconfigi: a ") + interfaceName +
                                " reference sent by a client must be a proxy of its connection");
  }
  return proxy->GetObjectId();
}

}  // namespace

void BuilderMarshaller::Encode(ByteStreamPtr stream, std::shared_ptr<IBuilder> reference,
                               ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const bool server = connectionHandler->IsServer();
  ipc2::StubFactory factory = server ? MakeBuilderStubFactory(reference, brokers) : ipc2::StubFactory();
  WriteRawInt(stream, ReferenceId(server, reference, connectionHandler, "Builder", std::move(factory)));
}

std::shared_ptr<IBuilder> BuilderMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                                    InterfaceBrokersPtr brokers) {
  const int32_t objectId = ReadRawInt(stream);
  std::shared_ptr<IBuilder> result;
  if (connectionHandler->IsServer()) {
    result = BrokerOf(brokers).getBuilderInstance(connectionHandler->GetStub(objectId));
  } else {
    result = std::dynamic_pointer_cast<IBuilder>(
        connectionHandler->GetOrCreateProxy(objectId, MakeBuilderProxyFactory(brokers)));
  }
  if (!result) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::BuilderMarshaller::Decode",
                       "Failed to decode Builder");
  }
  return result;
}

int BuilderMarshaller::SizeOf(std::shared_ptr<IBuilder>) { return 4; }

void ContradictionConfigurationMarshaller::Encode(ByteStreamPtr stream,
                                                  std::shared_ptr<IContradictionConfiguration> reference,
                                                  ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const bool server = connectionHandler->IsServer();
  ipc2::StubFactory factory =
      server ? MakeContradictionConfigurationStubFactory(reference, brokers) : ipc2::StubFactory();
  WriteRawInt(stream,
              ReferenceId(server, reference, connectionHandler, "ContradictionConfiguration", std::move(factory)));
}

std::shared_ptr<IContradictionConfiguration> ContradictionConfigurationMarshaller::Decode(
    ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const int32_t objectId = ReadRawInt(stream);
  std::shared_ptr<IContradictionConfiguration> result;
  if (connectionHandler->IsServer()) {
    result = BrokerOf(brokers).getContradictionConfigurationInstance(connectionHandler->GetStub(objectId));
  } else {
    result = std::dynamic_pointer_cast<IContradictionConfiguration>(
        connectionHandler->GetOrCreateProxy(objectId, MakeContradictionConfigurationProxyFactory(brokers)));
  }
  if (!result) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::ContradictionConfigurationMarshaller::Decode",
                       "Failed to decode ContradictionConfiguration");
  }
  return result;
}

int ContradictionConfigurationMarshaller::SizeOf(std::shared_ptr<IContradictionConfiguration>) { return 4; }

}  // namespace zyk::iface::chconfigi
