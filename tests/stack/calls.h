// SPDX-License-Identifier: MIT
// Builder calls as data: a script a client plays on its builder proxy, and what the server's builder
// writes down, compared call by call with every argument (a predicate's kind and values too, not
// only its name as Predicate's own equality does).
#pragma once

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chconfigi/chconfigi.h"

namespace stack_test {

namespace cc = zyk::iface::chconfigi;

// Turns calls on an IBuilder into plain records that can be stored, compared, printed and
// replayed. The functions ending in Call each build one record, FullScript lines such records up
// into a script, and Play turns each record back into the real method call. The operation tag
// decides which of a record's fields count, so equality, printing and replay all switch on it, and
// a new operation needs a case in all three as well as a function that builds it. Predicates are
// looked at by their actual kind, both when compared and when printed.
enum class Op { NumericDomain, SymbolicDomain, FlaggedSymbolicDomain, Contradiction, Close };

// One flat record serves every operation. Fields that the operation does not use keep their
// defaults, and operator== ignores them.
struct Call {
  // CloseCall relies on this default: an untouched Call is already a complete close.
  Op op = Op::Close;
  std::string name;
  cc::Range range;
  cc::SymbolList symbols;
  bool flag = false;
  std::vector<cc::Predicate> predicates;
  cc::ContradictionType type = cc::CONTRADICTIONTYPE_NOT_AVAILABLE;
  std::string firstText;
  std::string secondText;
};

inline Call NumericDomainCall(std::string name, const cc::Range& range) {
  Call call;
  call.op = Op::NumericDomain;
  call.name = std::move(name);
  call.range = range;
  return call;
}

inline Call SymbolicDomainCall(std::string name, cc::SymbolList symbols) {
  Call call;
  call.op = Op::SymbolicDomain;
  call.name = std::move(name);
  call.symbols = std::move(symbols);
  return call;
}

inline Call FlaggedSymbolicDomainCall(std::string name, cc::SymbolList symbols, bool flag) {
  Call call = SymbolicDomainCall(std::move(name), std::move(symbols));
  // Must follow the delegated call, which has set the tag to SymbolicDomain.
  call.op = Op::FlaggedSymbolicDomain;
  call.flag = flag;
  return call;
}

inline Call ContradictionCall(std::vector<cc::Predicate> predicates, cc::ContradictionType type, std::string firstText,
                              std::string secondText) {
  Call call;
  call.op = Op::Contradiction;
  call.predicates = std::move(predicates);
  call.type = type;
  call.firstText = std::move(firstText);
  call.secondText = std::move(secondText);
  return call;
}

inline Call CloseCall() { return Call{}; }

// Kinds are compared before contents, so a numeric and a symbolic predicate that share a name are
// different.
inline bool SamePredicate(const cc::Predicate& a, const cc::Predicate& b) {
  const bool numeric = a.instanceOf<cc::NumericPredicate>();
  const bool symbolic = a.instanceOf<cc::SymbolicPredicate>();
  if (numeric != b.instanceOf<cc::NumericPredicate>() || symbolic != b.instanceOf<cc::SymbolicPredicate>()) {
    return false;
  }
  // From here both sides are known to be of the same kind, so asking b for the type found in a is
  // valid.
  if (numeric) return a.share<cc::NumericPredicate>() == b.share<cc::NumericPredicate>();
  if (symbolic) return a.share<cc::SymbolicPredicate>() == b.share<cc::SymbolicPredicate>();
  // Neither side is numeric or symbolic, so the name is all that is compared.
  return a.getName() == b.getName();
}

// Compares only the arguments that the operation passes on. Two NumericDomain calls that differ
// just in flag are equal, and any two Close calls are equal.
inline bool operator==(const Call& a, const Call& b) {
  if (a.op != b.op) return false;
  switch (a.op) {
    case Op::NumericDomain:
      return a.name == b.name && a.range == b.range;
    case Op::SymbolicDomain:
      return a.name == b.name && a.symbols == b.symbols;
    case Op::FlaggedSymbolicDomain:
      return a.name == b.name && a.symbols == b.symbols && a.flag == b.flag;
    case Op::Contradiction:
      // The sizes must match before the loop, which indexes b by a's length. Order counts: the
      // same predicates in another order make a different call.
      if (a.predicates.size() != b.predicates.size()) return false;
      for (size_t i = 0; i < a.predicates.size(); ++i) {
        if (!SamePredicate(a.predicates[i], b.predicates[i])) return false;
      }
      return a.type == b.type && a.firstText == b.firstText && a.secondText == b.secondText;
    case Op::Close:
      return true;
  }
  // Reached only if op holds a value outside the enumerators.
  return false;
}

// Tries the specific kinds first, as SamePredicate does, so a failure message shows the details
// that made two predicates differ.
inline std::string Describe(const cc::Predicate& predicate) {
  if (predicate.instanceOf<cc::NumericPredicate>()) return cc::ToString(predicate.share<cc::NumericPredicate>());
  if (predicate.instanceOf<cc::SymbolicPredicate>()) return cc::ToString(predicate.share<cc::SymbolicPredicate>());
  return cc::ToString(predicate);
}

// Shown by GoogleTest when two calls differ.
inline void PrintTo(const Call& call, std::ostream* out) {
  switch (call.op) {
    case Op::NumericDomain:
      *out << "addNumericDomain(" << cc::ToString(call.name) << ", " << cc::ToString(call.range) << ")";
      return;
    case Op::SymbolicDomain:
    // Both symbolic operations share one format. A record from SymbolicDomainCall prints flag 0,
    // the field's default.
    case Op::FlaggedSymbolicDomain:
      *out << (call.op == Op::SymbolicDomain ? "addSymbolicDomain(" : "addFlaggedSymbolicDomain(")
           << cc::ToString(call.name) << ", " << call.symbols.size() << " symbols " << cc::ToString(call.symbols)
           << ", flag " << call.flag << ")";
      return;
    case Op::Contradiction:
      *out << "addContradiction(" << call.predicates.size() << " predicates [";
      for (const auto& predicate : call.predicates) *out << Describe(predicate) << " | ";
      *out << "], " << static_cast<int32_t>(call.type) << ", " << cc::ToString(call.firstText) << ", "
           << cc::ToString(call.secondText) << ")";
      return;
    case Op::Close:
      *out << "close()";
      return;
  }
}

// Plays the calls in script order on the calling thread. Nothing is caught, so an exception from
// one call skips the rest, and no close is added if the script has none.
inline void Play(cc::IBuilder& builder, const std::vector<Call>& script) {
  for (const Call& call : script) {
    switch (call.op) {
      case Op::NumericDomain:
        builder.addNumericDomain(call.name, call.range);
        break;
      case Op::SymbolicDomain:
        builder.addSymbolicDomain(call.name, call.symbols);
        break;
      case Op::FlaggedSymbolicDomain:
        builder.addFlaggedSymbolicDomain(call.name, call.symbols, call.flag);
        break;
      case Op::Contradiction:
        builder.addContradiction(call.predicates, call.type, call.firstText, call.secondText);
        break;
      case Op::Close:
        builder.close();
        break;
    }
  }
}

// Every operation, with the arguments a wire encoding gets wrong first: empty and long lists, mixed
// predicate kinds, bytes above 127 and NUL inside texts, 32-bit limits, a type no enumerator names.
// `tag` makes the names of one script unique among those of other threads.
inline std::vector<Call> FullScript(const std::string& tag) {
  // A hex escape runs on for as long as hex digits follow. The t and the hyphen end theirs; a
  // digit or a letter from a to f in their place would be read as part of the escape.
  const std::string high = "\xC3\xA9t\xC3\xA9-\xFF\x80\x7F";
  // The explicit length of 10 keeps the text whole: 3 letters, the NUL and 6 more letters. Without
  // it the string would end at the NUL.
  const std::string withNul("nul\0inside", 10);
  std::vector<cc::Predicate> mixed;
  // The remainder by 4 picks the kind, giving 250 plain, 250 symbolic and 500 numeric predicates,
  // half of the numeric ones without ranges.
  for (int i = 0; i < 1000; ++i) {
    std::string name = tag + "-p" + std::to_string(i) + (i % 7 == 0 ? high : "");
    switch (i % 4) {
      case 0:
        mixed.emplace_back(std::move(name));
        break;
      case 1:
        // Two ranges that meet at i: for i = 5 they are INT_MIN to 5 and 5 to INT_MAX.
        mixed.push_back(cc::NumericPredicate(std::move(name), {cc::Range(INT_MIN, i), cc::Range(i, INT_MAX)}));
        break;
      case 2:
        // Parentheses ask for a count of copies, not a list of elements. Here i is 2, 6, 10, 14,
        // 18 and so on, which gives 2, 1, 0, 4 and 3 symbols, so empty lists occur too.
        mixed.push_back(cc::SymbolicPredicate(std::move(name), cc::SymbolList(static_cast<size_t>(i % 5), high)));
        break;
      default:
        mixed.push_back(cc::NumericPredicate(std::move(name), {}));
        break;
    }
  }

  // Close comes last, after each of the other operations has been played. The large predicate list
  // is moved into its call, so mixed must not be used again after that entry.
  return {
      NumericDomainCall(tag + "-limits", cc::Range(INT_MIN, INT_MAX)),
      NumericDomainCall(high, cc::Range(INT_MAX, INT_MIN)),
      NumericDomainCall("", cc::Range(-1, 0)),
      NumericDomainCall(withNul, cc::Range(0, 0)),
      SymbolicDomainCall(tag + "-empty", {}),
      SymbolicDomainCall("colours", {"red", "", high, std::string(70000, 'z'), withNul, "red"}),
      FlaggedSymbolicDomainCall(tag + "-on", {"x"}, true),
      FlaggedSymbolicDomainCall(tag + "-off", {}, false),
      ContradictionCall({}, cc::CONTRADICTIONTYPE_NOT_AVAILABLE, "", ""),
      ContradictionCall(std::move(mixed), cc::CONTRADICTIONTYPE_VIOLATION, "first " + tag, "second " + tag),
      ContradictionCall({cc::NumericPredicate(high, {}), cc::SymbolicPredicate("", {}), cc::Predicate(),
                         cc::SymbolicPredicate(withNul, {withNul, ""})},
                        cc::CONTRADICTIONTYPE_NOT_SUPPORTED, high, withNul),
      ContradictionCall({cc::Predicate("odd type")}, static_cast<cc::ContradictionType>(INT32_MIN), "b", "a"),
      ContradictionCall({cc::Predicate("odd type")}, static_cast<cc::ContradictionType>(INT32_MAX), "", "a"),
      CloseCall(),
  };
}

}  // namespace stack_test
