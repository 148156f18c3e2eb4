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
  PredicateImpl& operator=(const PredicateImpl&) = default;
  // Virtual so that the kind can be tested and the object is destroyed as its concrete class.
  virtual ~PredicateImpl() = default;
  virtual PredicateKind kind() const { return PredicateKind::kPlain; }

  std::string name;
};

class NumericPredicateImpl : public PredicateImpl {
 public:
  NumericPredicateImpl() = default;
  NumericPredicateImpl(const NumericPredicateImpl&) = default;
  NumericPredicateImpl& operator=(const NumericPredicateImpl&) = default;
  ~NumericPredicateImpl() override = default;
  PredicateKind kind() const override { return PredicateKind::kNumeric; }

  std::vector<Range> includedValues;
};

class SymbolicPredicateImpl : public PredicateImpl {
 public:
  SymbolicPredicateImpl() = default;
  SymbolicPredicateImpl(const SymbolicPredicateImpl&) = default;
  SymbolicPredicateImpl& operator=(const SymbolicPredicateImpl&) = default;
  ~SymbolicPredicateImpl() override = default;
  PredicateKind kind() const override { return PredicateKind::kSymbolic; }

  SymbolList includedValues;
};

}  // namespace zyk::iface::chconfigi
