// SPDX-License-Identifier: MIT
// The objects the predicate classes hold. The concrete class of the held object is the predicate's
// kind: PredicateImpl itself (no kind), NumericPredicateImpl or SymbolicPredicateImpl. Internal to
// the value types; not exported.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"

namespace zyk::iface::chconfigi {

class PredicateImpl {
 public:
  PredicateImpl() = default;
  PredicateImpl(const PredicateImpl&) = default;
  PredicateImpl& operator=(const PredicateImpl&) = default;
  // Virtual so that the kind can be tested and the object is destroyed as its concrete class.
  virtual ~PredicateImpl() = default;

  std::string name;
};

class NumericPredicateImpl : public PredicateImpl {
 public:
  NumericPredicateImpl() = default;
  NumericPredicateImpl(const NumericPredicateImpl&) = default;
  NumericPredicateImpl& operator=(const NumericPredicateImpl&) = default;
  ~NumericPredicateImpl() override = default;

  std::vector<Range> includedValues;
};

class SymbolicPredicateImpl : public PredicateImpl {
 public:
  SymbolicPredicateImpl() = default;
  SymbolicPredicateImpl(const SymbolicPredicateImpl&) = default;
  SymbolicPredicateImpl& operator=(const SymbolicPredicateImpl&) = default;
  ~SymbolicPredicateImpl() override = default;

  SymbolList includedValues;
};

}  // namespace zyk::iface::chconfigi
