// SPDX-License-Identifier: MIT
// One text line per builder call with every argument in full, so that what a client sent and what a
// server's builder received can be compared as lists of lines (also across processes).
#pragma once

#include <string>
#include <vector>

#include "chconfigi/chconfigi.h"

namespace chconfigi_test {

namespace cc = zyk::iface::chconfigi;

// A predicate's kind, name and values, so that two lists can be compared element by element.
inline std::string Describe(const cc::Predicate& predicate) {
  if (predicate.instanceOf<cc::NumericPredicate>())
    return "numeric " + cc::ToString(predicate.cast<cc::NumericPredicate>());
  if (predicate.instanceOf<cc::SymbolicPredicate>())
    return "symbolic " + cc::ToString(predicate.cast<cc::SymbolicPredicate>());
  return "plain " + cc::ToString(predicate);
}

inline std::string Describe(const std::vector<cc::Predicate>& predicates) {
  std::string text = "[";
  for (const auto& predicate : predicates) text += Describe(predicate) + " | ";
  return text + "]";
}

// One line per builder call, with every argument in full.
struct BuilderCalls {
  static std::string NumericDomain(const std::string& name, const cc::Range& range) {
    return "addNumericDomain(" + cc::ToString(name) + ", " + cc::ToString(range) + ")";
  }
  static std::string SymbolicDomain(const std::string& name, const cc::SymbolList& symbols) {
    return "addSymbolicDomain(" + cc::ToString(name) + ", " + cc::ToString(symbols) +
           ", n=" + std::to_string(symbols.size()) + ")";
  }
  static std::string FlaggedSymbolicDomain(const std::string& name, const cc::SymbolList& symbols, bool flag) {
    return "addFlaggedSymbolicDomain(" + cc::ToString(name) + ", " + cc::ToString(symbols) +
           ", n=" + std::to_string(symbols.size()) + ", " + (flag ? "true" : "false") + ")";
  }
  static std::string Contradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType type,
                                   const std::string& firstText, const std::string& secondText) {
    return "addContradiction(" + Describe(predicates) + ", " + std::to_string(static_cast<int32_t>(type)) + ", " +
           cc::ToString(firstText) + ", " + cc::ToString(secondText) + ")";
  }
  static std::string Close() { return "close()"; }
};

}  // namespace chconfigi_test
