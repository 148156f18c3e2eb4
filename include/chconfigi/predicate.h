// SPDX-License-Identifier: MIT
// Predicates: a named predicate that is numeric (a list of Range), symbolic (a SymbolList), or of no
// kind. Predicate holds any kind and keeps it through copies, so a std::vector<Predicate> can mix
// kinds; NumericPredicate and SymbolicPredicate are the typed views.
//
//   Predicate p = NumericPredicate("w", {Range(1, 5)});
//   if (p.instanceOf<NumericPredicate>()) {
//     NumericPredicate copy = p.cast<NumericPredicate>();    // independent copy
//     NumericPredicate same = p.share<NumericPredicate>();   // the very same data
//     for (const Range& r : same.includedValues()) ...         // read in place, no copy
//   }
//
// cast and share on the wrong kind throw std::bad_cast. Equality and ordering of Predicate look at
// the name only; the typed views compare (name, included values) lexicographically.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "chconfigi/export.h"
#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"
#include "ipc2/pvalue.h"

namespace zyk::iface::chconfigi {

class PredicateImpl;
namespace detail {
struct ValueAccess;
}  // namespace detail
class NumericPredicate;
class SymbolicPredicate;

class CHCONFIGI_API Predicate {
 public:
  Predicate();
  Predicate(std::string name);
  Predicate(const Predicate& other);
  Predicate(Predicate&& other) noexcept;
  Predicate& operator=(const Predicate& other);
  Predicate& operator=(Predicate&& other) noexcept;
  ~Predicate();

  std::string getName() const;
  // The name in place, without a copy; valid while this predicate lives and its name is not set.
  const std::string& name() const;
  void setName(std::string name);

  // Provided for T = NumericPredicate and T = SymbolicPredicate.
  template <typename T>
  bool instanceOf() const;
  template <typename T>
  T cast() const;
  template <typename T>
  T share() const;

  bool equals(const Predicate& other) const;
  bool lessThan(const Predicate& other) const;
  // "Predicate; name=speed"
  std::string toString() const;

 protected:
  friend struct detail::ValueAccess;  // this library's marshallers read the held object in place
  explicit Predicate(zyk::proglibs::ipc2::PValue<PredicateImpl>&& value);
  zyk::proglibs::ipc2::PValue<PredicateImpl> value_;
};

class CHCONFIGI_API NumericPredicate : public Predicate {
 public:
  NumericPredicate();
  NumericPredicate(std::string name, std::vector<Range> includedValues);
  NumericPredicate(const NumericPredicate& other);
  NumericPredicate(NumericPredicate&& other) noexcept;
  NumericPredicate& operator=(const NumericPredicate& other);
  NumericPredicate& operator=(NumericPredicate&& other) noexcept;
  ~NumericPredicate();

  std::vector<Range> getIncludedValues() const;
  // The ranges in place, without a copy; valid while this predicate lives and its values are not set.
  const std::vector<Range>& includedValues() const;
  void setIncludedValues(std::vector<Range> includedValues);

  bool equals(const NumericPredicate& other) const;
  bool lessThan(const NumericPredicate& other) const;
  // "NumericPredicatePredicate; name=w; included_values=[Range; lower_bound=1; upper_bound=5]"
  std::string toString() const;

 protected:
  friend class Predicate;
  explicit NumericPredicate(zyk::proglibs::ipc2::PValue<PredicateImpl>&& value);
};

class CHCONFIGI_API SymbolicPredicate : public Predicate {
 public:
  SymbolicPredicate();
  SymbolicPredicate(std::string name, SymbolList includedValues);
  SymbolicPredicate(const SymbolicPredicate& other);
  SymbolicPredicate(SymbolicPredicate&& other) noexcept;
  SymbolicPredicate& operator=(const SymbolicPredicate& other);
  SymbolicPredicate& operator=(SymbolicPredicate&& other) noexcept;
  ~SymbolicPredicate();

  SymbolList getIncludedValues() const;
  // The symbols in place, without a copy; valid while this predicate lives and its values are not set.
  const SymbolList& includedValues() const;
  void setIncludedValues(SymbolList includedValues);

  bool equals(const SymbolicPredicate& other) const;
  bool lessThan(const SymbolicPredicate& other) const;
  // "SymbolicPredicatePredicate; name=colour; included_values=[red, green]"
  std::string toString() const;

 protected:
  friend class Predicate;
  explicit SymbolicPredicate(zyk::proglibs::ipc2::PValue<PredicateImpl>&& value);
};

template <>
CHCONFIGI_API bool Predicate::instanceOf<NumericPredicate>() const;
template <>
CHCONFIGI_API bool Predicate::instanceOf<SymbolicPredicate>() const;
template <>
CHCONFIGI_API NumericPredicate Predicate::cast<NumericPredicate>() const;
template <>
CHCONFIGI_API SymbolicPredicate Predicate::cast<SymbolicPredicate>() const;
template <>
CHCONFIGI_API NumericPredicate Predicate::share<NumericPredicate>() const;
template <>
CHCONFIGI_API SymbolicPredicate Predicate::share<SymbolicPredicate>() const;

CHCONFIGI_API bool operator==(const Predicate& a, const Predicate& b);
CHCONFIGI_API bool operator!=(const Predicate& a, const Predicate& b);
CHCONFIGI_API bool operator<(const Predicate& a, const Predicate& b);
CHCONFIGI_API bool operator<=(const Predicate& a, const Predicate& b);
CHCONFIGI_API bool operator>(const Predicate& a, const Predicate& b);
CHCONFIGI_API bool operator>=(const Predicate& a, const Predicate& b);
CHCONFIGI_API bool operator==(const NumericPredicate& a, const NumericPredicate& b);
CHCONFIGI_API bool operator!=(const NumericPredicate& a, const NumericPredicate& b);
CHCONFIGI_API bool operator<(const NumericPredicate& a, const NumericPredicate& b);
CHCONFIGI_API bool operator<=(const NumericPredicate& a, const NumericPredicate& b);
CHCONFIGI_API bool operator>(const NumericPredicate& a, const NumericPredicate& b);
CHCONFIGI_API bool operator>=(const NumericPredicate& a, const NumericPredicate& b);
CHCONFIGI_API bool operator==(const SymbolicPredicate& a, const SymbolicPredicate& b);
CHCONFIGI_API bool operator!=(const SymbolicPredicate& a, const SymbolicPredicate& b);
CHCONFIGI_API bool operator<(const SymbolicPredicate& a, const SymbolicPredicate& b);
CHCONFIGI_API bool operator<=(const SymbolicPredicate& a, const SymbolicPredicate& b);
CHCONFIGI_API bool operator>(const SymbolicPredicate& a, const SymbolicPredicate& b);
CHCONFIGI_API bool operator>=(const SymbolicPredicate& a, const SymbolicPredicate& b);

CHCONFIGI_API std::ostream& operator<<(std::ostream& out, const Predicate& value);
CHCONFIGI_API std::ostream& operator<<(std::ostream& out, const NumericPredicate& value);
CHCONFIGI_API std::ostream& operator<<(std::ostream& out, const SymbolicPredicate& value);

}  // namespace zyk::iface::chconfigi
