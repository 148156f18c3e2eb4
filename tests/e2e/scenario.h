// SPDX-License-Identifier: MIT
// The builder calls a test client sends: all five operations with mixed predicate lists (plain,
// numeric, symbolic; empty and long lists), names with bytes above 127, bounds at the 32-bit limits.
// Returns the lines the server's recording builder must write for them, in order.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "buildercalls.h"
#include "chconfigi/chconfigi.h"

namespace chconfigi_test {

// Drives a builder through a fixed series of calls and collects, beside each call, the line that a
// recording of it must hold. Each lambda hands the same arguments to the builder and to
// BuilderCalls, so call order is also the order of the returned lines. Closing the builder comes
// last, and so does its line.
inline std::vector<std::string> RunScenario(cc::IBuilder& builder, const std::string& tag) {
  std::vector<std::string> expected;
  auto numeric = [&](const std::string& name, const cc::Range& range) {
    builder.addNumericDomain(name, range);
    expected.push_back(BuilderCalls::NumericDomain(name, range));
  };
  auto symbolic = [&](const std::string& name, const cc::SymbolList& symbols) {
    builder.addSymbolicDomain(name, symbols);
    expected.push_back(BuilderCalls::SymbolicDomain(name, symbols));
  };
  auto flagged = [&](const std::string& name, const cc::SymbolList& symbols, bool flag) {
    builder.addFlaggedSymbolicDomain(name, symbols, flag);
    expected.push_back(BuilderCalls::FlaggedSymbolicDomain(name, symbols, flag));
  };
  auto contradiction = [&](const std::vector<cc::Predicate>& predicates, cc::ContradictionType type,
                           const std::string& first, const std::string& second) {
    builder.addContradiction(predicates, type, first, second);
    expected.push_back(BuilderCalls::Contradiction(predicates, type, first, second));
  };

  // The trailing 0xFF and 0x80 are not valid UTF-8, so names must travel as plain bytes. The
  // letter t and the dash also end the hex escapes before them; a hex digit there would be
  // absorbed.
  const std::string high = "\xC3\xA9t\xC3\xA9-\xFF\x80";
  numeric(tag + "-limits", cc::Range(INT_MIN, INT_MAX));
  // The first bound is above the second, and the pair must arrive as given.
  numeric(high, cc::Range(INT_MAX, INT_MIN));
  numeric("", cc::Range(-1, 0));
  symbolic(tag + "-empty", cc::SymbolList{});
  symbolic("colours", cc::SymbolList{"red", "", high, std::string(3000, 'z'), "red"});
  flagged(tag + "-on", cc::SymbolList{"x"}, true);
  flagged(tag + "-off", cc::SymbolList{}, false);
  contradiction({}, cc::CONTRADICTIONTYPE_NOT_AVAILABLE, "", "");

  std::vector<cc::Predicate> mixed;
  for (int i = 0; i < 300; ++i) {
    // 7 and 3 share no factor, so the high bytes reach all three kinds: i = 0 is plain, 7 numeric,
    // 14 symbolic.
    const std::string name = tag + "-p" + std::to_string(i) + (i % 7 == 0 ? high : "");
    switch (i % 3) {
      case 0:
        mixed.emplace_back(name);
        break;
      case 1:
        mixed.push_back(cc::NumericPredicate(name, {cc::Range(INT_MIN, i), cc::Range(i, INT_MAX)}));
        break;
      default:
        // The list length varies with i: 2, 0, 3, 1, 4 symbols for i = 2, 5, 8, 11, 14.
        mixed.push_back(cc::SymbolicPredicate(name, cc::SymbolList(static_cast<size_t>(i % 5), high)));
        break;
    }
  }
  contradiction(mixed, cc::CONTRADICTIONTYPE_VIOLATION, "first " + tag, "second " + tag);
  contradiction({cc::NumericPredicate(high, {}), cc::SymbolicPredicate("s", {}), cc::Predicate()},
                cc::CONTRADICTIONTYPE_NOT_SUPPORTED, high, "");
  contradiction({cc::Predicate("unnamed type")}, static_cast<cc::ContradictionType>(7), "b", "a");
  builder.close();
  expected.push_back(BuilderCalls::Close());
  return expected;
}

}  // namespace chconfigi_test
