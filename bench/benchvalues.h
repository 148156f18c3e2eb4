// SPDX-License-Identifier: MIT
// Values shared by the binding's benchmarks.
#pragma once

#include <cstdio>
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

// The bulk list of the peer benchmarks: numeric (8 ranges (j, j+1)) and symbolic (8 symbols
// sym_00..sym_07) in turn, named pred_00000, pred_00001, ...
inline std::vector<zyk::iface::chconfigi::Predicate> BulkPredicates(int count) {
  using namespace zyk::iface::chconfigi;
  std::vector<Predicate> predicates;
  predicates.reserve(static_cast<size_t>(count));
  char name[16];
  for (int p = 0; p < count; ++p) {
    std::snprintf(name, sizeof name, "pred_%05d", p);
    if (p % 2 == 0) {
      std::vector<Range> ranges;
      for (int j = 0; j < 8; ++j) ranges.emplace_back(j, j + 1);
      predicates.push_back(NumericPredicate(name, std::move(ranges)));
    } else {
      SymbolList symbols;
      for (int j = 0; j < 8; ++j) symbols.push_back("sym_0" + std::to_string(j));
      predicates.push_back(SymbolicPredicate(name, std::move(symbols)));
    }
  }
  return predicates;
}

}  // namespace benchvalues
