// SPDX-License-Identifier: MIT
// Values shared by the binding's benchmarks.
#pragma once

#include <string>
#include <vector>

#include "chconfigi/predicate.h"

namespace benchvalues {

// Predicates of all three kinds in turn: numeric with three ranges, symbolic with three symbols, plain.
inline std::vector<zyk::iface::chconfigi::Predicate> MixedPredicates(int count) {
  using namespace zyk::iface::chconfigi;
  std::vector<Predicate> predicates;
  predicates.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string name = "predicate_" + std::to_string(i);
    switch (i % 3) {
      case 0:
        predicates.push_back(NumericPredicate(name, {Range(0, i), Range(-i, 10), Range(100, 100 + i)}));
        break;
      case 1:
        predicates.push_back(SymbolicPredicate(name, SymbolList{"red", "green", "blue_" + std::to_string(i)}));
        break;
      default:
        predicates.push_back(Predicate(name));
        break;
    }
  }
  return predicates;
}

}  // namespace benchvalues
