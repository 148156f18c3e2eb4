// SPDX-License-Identifier: MIT
#include "predicatelistreuse.h"

#include <atomic>
#include <utility>

#include "prefetch.h"
#include "valuelayouts.h"
#include "values/valueaccess.h"

namespace zyk::iface::chconfigi::detail {

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

// The held object of `value` when it is of `kind` and may be overwritten in place, else null.
template <typename Object>
Object* ReusableObject(Predicate& value, PredicateKind kind) {
  auto& holder = ValueAccess::holder(value);
  // OnlyHolder comes first because it also turns away an empty holder, so kind() is not called
  // through a null pointer.
  if (!OnlyHolder(holder) || holder->kind() != kind) {
    return nullptr;
  }
  // The kind check above is what makes this cast valid: kind() follows the class of the held
  // object.
  return static_cast<Object*>(holder.get());
}

// As ReadAnyKind, into `target`: a predicate of the same kind is overwritten in place.
void ReadAnyKindInto(const ByteStreamPtr& stream, Predicate& target, const ConnectionHandlerPtr& handler) {
  switch (ipc2::IntMarshaller::Decode(stream, handler)) {
    case KIND_PLAIN:
      // Charged before the reuse test, so a request pays the same allowance whether its objects
      // are overwritten or newly allocated.
      stream->ChargeDecoded(kDecodedObjectBytes<PredicateImpl>);
      if (auto* object = ReusableObject<PredicateImpl>(target, PredicateKind::kPlain)) {
        ipc2::StringMarshaller::DecodeInto(stream, object->name, handler);
      } else {
        // A shared object or one of another kind is left alone and the element gets a new one, so
        // a view still held elsewhere keeps its old value.
        target = ReadPlain(stream, handler);
      }
      return;
    case KIND_SYMBOLIC:
      stream->ChargeDecoded(kDecodedObjectBytes<SymbolicPredicateImpl>);
      if (auto* object = ReusableObject<SymbolicPredicateImpl>(target, PredicateKind::kSymbolic)) {
        ipc2::StringMarshaller::DecodeInto(stream, object->name, handler);
        ReadSymbols(stream, object->includedValues, handler);
      } else {
        target = Predicate(ReadSymbolic(stream, handler));
      }
      return;
    case KIND_NUMERIC:
      stream->ChargeDecoded(kDecodedObjectBytes<NumericPredicateImpl>);
      if (auto* object = ReusableObject<NumericPredicateImpl>(target, PredicateKind::kNumeric)) {
        ipc2::StringMarshaller::DecodeInto(stream, object->name, handler);
        ReadRanges(stream, object->includedValues);
      } else {
        target = Predicate(ReadNumeric(stream, handler));
      }
      return;
    // An unknown tag consumes nothing beyond the tag itself and yields a default predicate, as in
    // ReadAnyKind.
    default:
      stream->ChargeDecoded(kDecodedObjectBytes<PredicateImpl>);
      target = Predicate();
      return;
  }
}

// What the kept lists of the whole process hold together.
std::atomic<int64_t> keptBytes{0};

}  // namespace

void DecodePredicateListInto(const ByteStreamPtr& stream, std::vector<Predicate>& target,
                             const ConnectionHandlerPtr& handler) {
  const auto count = static_cast<size_t>(ReadCount(stream, kMinimumPredicateSize, sizeof(Predicate), "predicate list"));
  // Afterwards target has at most count elements and room for all of them. With 3 old elements and
  // a count of 5, indexes 0 to 2 are decoded in place and 3 and 4 are appended without
  // reallocating.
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

// --- SparePredicateList ---

SparePredicateList::~SparePredicateList() { Release(); }

void SparePredicateList::Release() {
  // Zeroing charged_ makes a second call harmless. Take and Keep call this with mutex_ held.
  if (charged_ != 0) {
    keptBytes.fetch_sub(charged_, std::memory_order_relaxed);
    charged_ = 0;
  }
}

std::vector<Predicate> SparePredicateList::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  Release();
  return std::move(list_);
}

bool SparePredicateList::Keep(std::vector<Predicate>& list, int64_t bytes) {
  // Bounding bytes here also keeps the sum kept + bytes below from overflowing.
  if (list.empty() || bytes <= 0 || bytes > kBudgetBytes) {
    return false;
  }
  int64_t kept = keptBytes.load(std::memory_order_relaxed);
  // Reserves the bytes before the list is stored. A failed exchange reloads kept, so the budget is
  // tested again against the current total: with a budget of 100 and 70 kept, 40 more are refused.
  do {
    if (kept + bytes > kBudgetBytes) {
      return false;
    }
  } while (!keptBytes.compare_exchange_weak(kept, kept + bytes, std::memory_order_relaxed));
  std::vector<Predicate> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must precede the assignment to charged_, or the replaced list's bytes would stay counted for
    // good.
    Release();
    previous = std::move(list_);
    list_ = std::move(list);
    // A moved-from vector is only promised to be valid after assignment; clearing it guarantees
    // the empty list that callers are told to expect.
    list.clear();
    charged_ = bytes;
  }
  return true;  // `previous`, if any, is destroyed outside the lock
}

int64_t SparePredicateList::KeptBytes() { return keptBytes.load(std::memory_order_relaxed); }

}  // namespace zyk::iface::chconfigi::detail
