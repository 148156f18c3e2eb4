// SPDX-License-Identifier: MIT
// In-place access to the objects the value types hold, for this library's marshallers: the public
// getters return copies (a name, a whole list with one allocation per Range), which encoding has no
// use for, and decoding fills a new value directly. Internal; not exported.
#pragma once

#include "chconfigi/predicate.h"
#include "chconfigi/range.h"
#include "values/predicateimpl.h"
#include "values/rangeimpl.h"

namespace zyk::iface::chconfigi::detail {

struct ValueAccess {
  static const RangeImpl& of(const Range& value) { return *value.value_; }

  // The holders themselves, for decoding into a value in place.
  static zyk::proglibs::ipc2::PValue<RangeImpl>& holder(Range& value) { return value.value_; }
  static zyk::proglibs::ipc2::PValue<PredicateImpl>& holder(Predicate& value) { return value.value_; }

  // Any kind; kind() of the result tells which.
  static const PredicateImpl& of(const Predicate& value) { return *value.value_; }
  static PredicateImpl& of(Predicate& value) { return *value.value_; }

  // A typed view always holds its own kind.
  static const NumericPredicateImpl& of(const NumericPredicate& value) {
    return static_cast<const NumericPredicateImpl&>(of(static_cast<const Predicate&>(value)));
  }
  static NumericPredicateImpl& of(NumericPredicate& value) {
    return static_cast<NumericPredicateImpl&>(of(static_cast<Predicate&>(value)));
  }
  static const SymbolicPredicateImpl& of(const SymbolicPredicate& value) {
    return static_cast<const SymbolicPredicateImpl&>(of(static_cast<const Predicate&>(value)));
  }
  static SymbolicPredicateImpl& of(SymbolicPredicate& value) {
    return static_cast<SymbolicPredicateImpl&>(of(static_cast<Predicate&>(value)));
  }
};

}  // namespace zyk::iface::chconfigi::detail
