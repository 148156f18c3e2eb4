// SPDX-License-Identifier: MIT
// The objects the predicate classes hold. The concrete class of the held object is the predicate's
// kind: PredicateImpl itself (no kind), NumericPredicateImpl or SymbolicPredicateImpl, as kind()
// tells. Internal to the value types; not exported.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"

namespace zyk::iface::chconfigi {

// The kind of a held object, known without a dynamic_cast: encoding a list tests it per element.
enum class PredicateKind { kPlain, kNumeric, kSymbolic };

class PredicateImpl {
 public:
  PredicateImpl() = default;
  PredicateImpl(const PredicateImpl&) = default;
  // The kind stays that of this object's class.
  PredicateImpl& operator=(const PredicateImpl& other) {
    name = other.name;
    return *this;
  }
  // Not virtual, like RangeImpl's: every held object is made with allocate_shared as its concrete
  // class, whose shared count destroys it as that class; no pointer to a held object is deleted.
  ~PredicateImpl() = default;
  // A member, not a virtual call: encoding, decoding and instanceOf test it for every predicate.
  PredicateKind kind() const { return kind_; }

  std::string name;

 protected:
  explicit PredicateImpl(PredicateKind kind) : kind_(kind) {}

 private:
  PredicateKind kind_ = PredicateKind::kPlain;
};

class NumericPredicateImpl : public PredicateImpl {
 public:
  NumericPredicateImpl() : PredicateImpl(PredicateKind::kNumeric) {}
  NumericPredicateImpl(const NumericPredicateImpl&) = default;
  NumericPredicateImpl& operator=(const NumericPredicateImpl&) = default;
  ~NumericPredicateImpl() = default;

  std::vector<Range> includedValues;
};

class SymbolicPredicateImpl : public PredicateImpl {
 public:
  SymbolicPredicateImpl() : PredicateImpl(PredicateKind::kSymbolic) {}
  SymbolicPredicateImpl(const SymbolicPredicateImpl&) = default;
  SymbolicPredicateImpl& operator=(const SymbolicPredicateImpl&) = default;
  ~SymbolicPredicateImpl() = default;

  SymbolList includedValues;
};

}  // namespace zyk::iface::chconfigi
