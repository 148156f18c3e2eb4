// SPDX-License-Identifier: MIT
// SymbolList: a standard vector of strings under a name of its own. Order is kept as given;
// duplicates and empty strings are allowed; nothing sorts it or removes duplicates.
//
//   SymbolList colours{"red", "green"};
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zyk::iface::chconfigi {

class SymbolList : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  SymbolList() = default;
  SymbolList(const std::vector<std::string>& symbols) : std::vector<std::string>(symbols) {}
  SymbolList(std::vector<std::string>&& symbols) : std::vector<std::string>(std::move(symbols)) {}
};

}  // namespace zyk::iface::chconfigi
