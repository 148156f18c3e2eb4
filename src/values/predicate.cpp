// SPDX-License-Identifier: MIT
#include "chconfigi/predicate.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <typeinfo>
#include <utility>

#include "chconfigi/tostring.h"
#include "values/pooledvalue.h"
#include "values/predicateimpl.h"

namespace zyk::iface::chconfigi {

using Holder = zyk::proglibs::ipc2::PValue<PredicateImpl>;

namespace {

// The held object of a typed view; the view always holds its own kind.
const NumericPredicateImpl& numeric(const Holder& value) { return static_cast<const NumericPredicateImpl&>(*value); }
// The cast is unchecked and needs a held object that really is a NumericPredicateImpl. The
// constructors below make one, and cast and share test the kind before they wrap a holder.
NumericPredicateImpl& numeric(Holder& value) { return static_cast<NumericPredicateImpl&>(*value); }
const SymbolicPredicateImpl& symbolic(const Holder& value) { return static_cast<const SymbolicPredicateImpl&>(*value); }
SymbolicPredicateImpl& symbolic(Holder& value) { return static_cast<SymbolicPredicateImpl&>(*value); }

// Compares through references, so ordering two predicates copies neither name nor list. The list
// type is a parameter because numeric and symbolic predicates hold different list types.
template <typename List>
bool lessByNameThenList(const std::string& name, const List& list, const std::string& otherName,
                        const List& otherList) {
  // Different names settle the order alone; the lists count only between equal names.
  if (name != otherName) return name < otherName;
  // The first differing element decides, and a list that is a prefix of the other comes first:
  // with equal names, {1..2} sorts before {1..2, 3..4}. Equal lists give false, which keeps this a
  // strict ordering.
  return std::lexicographical_compare(list.begin(), list.end(), otherList.begin(), otherList.end());
}

}  // namespace

// Predicate

Predicate::Predicate() : value_(detail::MakePooled<PredicateImpl, PredicateImpl>()) {}
// Delegating to the default constructor first makes the held object that the body then writes the
// name into.
Predicate::Predicate(std::string name) : Predicate() { value_->name = std::move(name); }
// Takes over a ready holder without looking at its kind. The typed constructors pass an object of
// their own Impl class through here, so the kind lives in the held object and not in the Predicate
// around it.
Predicate::Predicate(Holder&& value) : value_(std::move(value)) {}
// Copies through the holder's copy function, which builds the concrete class. A Predicate copied
// from a numeric one therefore keeps its kind and its ranges, although PredicateImpl itself has
// just a name.
Predicate::Predicate(const Predicate& other) = default;
// Hands the held object over without copying it. The source is left empty: instanceOf still
// answers false, but getters, setters, comparisons and toString dereference the holder and need a
// new value assigned first.
Predicate::Predicate(Predicate&& other) noexcept = default;
Predicate& Predicate::operator=(const Predicate& other) = default;
Predicate& Predicate::operator=(Predicate&& other) noexcept = default;
Predicate::~Predicate() = default;

std::string Predicate::getName() const { return value_->name; }
void Predicate::setName(std::string name) { value_->name = std::move(name); }

// A moved-from predicate holds nothing and is of no kind.
template <>
bool Predicate::instanceOf<NumericPredicate>() const {
  // The holder is tested first because kind() would dereference an empty one. The stored kind is
  // compared since PredicateImpl has no virtual functions, which a dynamic_cast would need.
  return value_ && value_->kind() == PredicateKind::kNumeric;
}

template <>
bool Predicate::instanceOf<SymbolicPredicate>() const {
  return value_ && value_->kind() == PredicateKind::kSymbolic;
}

template <>
NumericPredicate Predicate::cast<NumericPredicate>() const {
  // Also rejects a plain and a moved-from predicate, for which instanceOf is false. Without this
  // test the unchecked casts in numeric() would read an object of another class.
  if (!instanceOf<NumericPredicate>()) throw std::bad_cast();
  // Copying the holder makes a deep copy, so the result is independent of this predicate. share
  // gives a view without that cost.
  return NumericPredicate(Holder(value_));
}

template <>
SymbolicPredicate Predicate::cast<SymbolicPredicate>() const {
  if (!instanceOf<SymbolicPredicate>()) throw std::bad_cast();
  return SymbolicPredicate(Holder(value_));
}

template <>
NumericPredicate Predicate::share<NumericPredicate>() const {
  if (!instanceOf<NumericPredicate>()) throw std::bad_cast();
  // Builds a second holder on the same object, so neither name nor list is copied. The copy
  // function goes along with it, so that later copies of the view are still made as the concrete
  // class.
  return NumericPredicate(Holder(value_.copyFunction(), value_.shared()));
}

template <>
SymbolicPredicate Predicate::share<SymbolicPredicate>() const {
  if (!instanceOf<SymbolicPredicate>()) throw std::bad_cast();
  return SymbolicPredicate(Holder(value_.copyFunction(), value_.shared()));
}

// Looks at names alone, whatever the kinds: a numeric and a symbolic predicate both named "n" are
// equal when compared as Predicate.
bool Predicate::equals(const Predicate& other) const { return value_->name == other.value_->name; }
bool Predicate::lessThan(const Predicate& other) const { return value_->name < other.value_->name; }

std::string Predicate::toString() const {
  std::ostringstream text;
  text << "Predicate"
       << "; name=" << value_->name;
  return text.str();
}

// NumericPredicate

NumericPredicate::NumericPredicate() : Predicate(detail::MakePooled<PredicateImpl, NumericPredicateImpl>()) {}

// Both arguments are taken by value and moved on, so a caller that moves them in pays just for the
// held object, while a caller passing lvalues pays for their copies too.
NumericPredicate::NumericPredicate(std::string name, std::vector<Range> includedValues)
    : Predicate(detail::MakePooled<PredicateImpl, NumericPredicateImpl>()) {
  value_->name = std::move(name);
  numeric(value_).includedValues = std::move(includedValues);
}

// The caller must have made sure that the holder's object is numeric; nothing is tested here.
NumericPredicate::NumericPredicate(Holder&& value) : Predicate(std::move(value)) {}
NumericPredicate::NumericPredicate(const NumericPredicate& other) = default;
NumericPredicate::NumericPredicate(NumericPredicate&& other) noexcept = default;
NumericPredicate& NumericPredicate::operator=(const NumericPredicate& other) = default;
NumericPredicate& NumericPredicate::operator=(NumericPredicate&& other) noexcept = default;
NumericPredicate::~NumericPredicate() = default;

// Returns a deep copy in which each Range has its own object, so changing the result leaves the
// predicate as it was.
std::vector<Range> NumericPredicate::getIncludedValues() const { return numeric(value_).includedValues; }

// Replaces the whole list and stores it as given: ranges are not sorted, merged or checked for
// overlap.
void NumericPredicate::setIncludedValues(std::vector<Range> includedValues) {
  numeric(value_).includedValues = std::move(includedValues);
}

// Takes a NumericPredicate, so it hides Predicate::equals and does not override it. List order
// matters: {1..2, 3..4} differs from {3..4, 1..2}.
bool NumericPredicate::equals(const NumericPredicate& other) const {
  return value_->name == other.value_->name && numeric(value_).includedValues == numeric(other.value_).includedValues;
}

bool NumericPredicate::lessThan(const NumericPredicate& other) const {
  return lessByNameThenList(value_->name, numeric(value_).includedValues, other.value_->name,
                            numeric(other.value_).includedValues);
}

std::string NumericPredicate::toString() const {
  std::ostringstream text;
  // The call is qualified because the unqualified name would find this same method and recurse
  // without end.
  text << "NumericPredicate" << Predicate::toString() << "; included_values=" << numeric(value_).includedValues;
  return text.str();
}

// SymbolicPredicate

SymbolicPredicate::SymbolicPredicate() : Predicate(detail::MakePooled<PredicateImpl, SymbolicPredicateImpl>()) {}

SymbolicPredicate::SymbolicPredicate(std::string name, SymbolList includedValues)
    : Predicate(detail::MakePooled<PredicateImpl, SymbolicPredicateImpl>()) {
  value_->name = std::move(name);
  symbolic(value_).includedValues = std::move(includedValues);
}

SymbolicPredicate::SymbolicPredicate(Holder&& value) : Predicate(std::move(value)) {}
SymbolicPredicate::SymbolicPredicate(const SymbolicPredicate& other) = default;
SymbolicPredicate::SymbolicPredicate(SymbolicPredicate&& other) noexcept = default;
SymbolicPredicate& SymbolicPredicate::operator=(const SymbolicPredicate& other) = default;
SymbolicPredicate& SymbolicPredicate::operator=(SymbolicPredicate&& other) noexcept = default;
SymbolicPredicate::~SymbolicPredicate() = default;

SymbolList SymbolicPredicate::getIncludedValues() const { return symbolic(value_).includedValues; }

void SymbolicPredicate::setIncludedValues(SymbolList includedValues) {
  symbolic(value_).includedValues = std::move(includedValues);
}

// Equal names are not enough here, unlike in Predicate::equals; the lists must match as well.
bool SymbolicPredicate::equals(const SymbolicPredicate& other) const {
  return value_->name == other.value_->name && symbolic(value_).includedValues == symbolic(other.value_).includedValues;
}

bool SymbolicPredicate::lessThan(const SymbolicPredicate& other) const {
  return lessByNameThenList(value_->name, symbolic(value_).includedValues, other.value_->name,
                            symbolic(other.value_).includedValues);
}

std::string SymbolicPredicate::toString() const {
  std::ostringstream text;
  text << "SymbolicPredicate" << Predicate::toString() << "; included_values=" << symbolic(value_).includedValues;
  return text.str();
}

// Operators, built from equals and lessThan of each class.

bool operator==(const Predicate& a, const Predicate& b) { return a.equals(b); }
bool operator!=(const Predicate& a, const Predicate& b) { return !(a == b); }
bool operator<(const Predicate& a, const Predicate& b) { return a.lessThan(b); }
// Relies on lessThan being a total order that agrees with equals. Two predicates with the same
// name are both <= and >= each other here, even if their values differ.
bool operator<=(const Predicate& a, const Predicate& b) { return !(b < a); }
bool operator>(const Predicate& a, const Predicate& b) { return b < a; }
bool operator>=(const Predicate& a, const Predicate& b) { return !(a < b); }

// The static types of the operands choose the overload, so the same two objects can differ here
// and still be equal when compared through Predicate references.
bool operator==(const NumericPredicate& a, const NumericPredicate& b) { return a.equals(b); }
bool operator!=(const NumericPredicate& a, const NumericPredicate& b) { return !(a == b); }
bool operator<(const NumericPredicate& a, const NumericPredicate& b) { return a.lessThan(b); }
bool operator<=(const NumericPredicate& a, const NumericPredicate& b) { return !(b < a); }
bool operator>(const NumericPredicate& a, const NumericPredicate& b) { return b < a; }
bool operator>=(const NumericPredicate& a, const NumericPredicate& b) { return !(a < b); }

bool operator==(const SymbolicPredicate& a, const SymbolicPredicate& b) { return a.equals(b); }
bool operator!=(const SymbolicPredicate& a, const SymbolicPredicate& b) { return !(a == b); }
bool operator<(const SymbolicPredicate& a, const SymbolicPredicate& b) { return a.lessThan(b); }
bool operator<=(const SymbolicPredicate& a, const SymbolicPredicate& b) { return !(b < a); }
bool operator>(const SymbolicPredicate& a, const SymbolicPredicate& b) { return b < a; }
bool operator>=(const SymbolicPredicate& a, const SymbolicPredicate& b) { return !(a < b); }

// A Predicate prints its base text only, whatever its kind.
std::ostream& operator<<(std::ostream& out, const Predicate& value) { return out << value.Predicate::toString(); }
std::ostream& operator<<(std::ostream& out, const NumericPredicate& value) { return out << value.toString(); }
std::ostream& operator<<(std::ostream& out, const SymbolicPredicate& value) { return out << value.toString(); }

}  // namespace zyk::iface::chconfigi
