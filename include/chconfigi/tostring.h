// SPDX-License-Identifier: MIT
// Text forms of every type of the interface, and the one parser, FromString<ContradictionType>.
//
//   ToString(Range(-3, 12))            // "Range; lower_bound=-3; upper_bound=12"
//   ToString(std::vector<Range>{})     // "[]"
//   FromString<ContradictionType>("CONTRADICTIONTYPE_VIOLATION")   // CONTRADICTIONTYPE_VIOLATION
//
// Lists print as "[" elements joined by ", " "]"; a predicate inside a list prints its base text only.
// FromString of a text that names no enumerator makes a fatal report through the trace facility and
// returns CONTRADICTIONTYPE_NOT_AVAILABLE. A field width on a stream pads only the first piece.
#pragma once

#include <iosfwd>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chconfigi/contradictiontype.h"
#include "chconfigi/export.h"
#include "chconfigi/predicate.h"
#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"

namespace zyk::iface::chconfigi {

class IBuilder;
class IContradictionConfiguration;
struct InterfaceBrokers;

CHCONFIGI_API std::ostream& operator<<(std::ostream& out, const SymbolList& value);
CHCONFIGI_API std::ostream& operator<<(std::ostream& out, const std::vector<Range>& value);
CHCONFIGI_API std::ostream& operator<<(std::ostream& out, const std::vector<Predicate>& value);
CHCONFIGI_API std::ostream& operator<<(std::ostream& out, ContradictionType value);
// Reads the whole text of the stream's buffer, whatever has been read already; the read position and
// the state flags stay as they are.
CHCONFIGI_API std::istream& operator>>(std::istringstream& in, ContradictionType& value);

// Provided for exactly the types specialised below.
template <typename T>
std::string ToString(const T& value);
template <>
CHCONFIGI_API std::string ToString<bool>(const bool& value);
template <>
CHCONFIGI_API std::string ToString<unsigned char>(const unsigned char& value);
template <>
CHCONFIGI_API std::string ToString<int>(const int& value);
template <>
CHCONFIGI_API std::string ToString<long long>(const long long& value);
template <>
CHCONFIGI_API std::string ToString<double>(const double& value);
template <>
CHCONFIGI_API std::string ToString<std::string>(const std::string& value);
template <>
CHCONFIGI_API std::string ToString<Range>(const Range& value);
template <>
CHCONFIGI_API std::string ToString<std::vector<Range>>(const std::vector<Range>& value);
template <>
CHCONFIGI_API std::string ToString<Predicate>(const Predicate& value);
template <>
CHCONFIGI_API std::string ToString<std::vector<Predicate>>(const std::vector<Predicate>& value);
template <>
CHCONFIGI_API std::string ToString<NumericPredicate>(const NumericPredicate& value);
template <>
CHCONFIGI_API std::string ToString<SymbolicPredicate>(const SymbolicPredicate& value);
template <>
CHCONFIGI_API std::string ToString<SymbolList>(const SymbolList& value);
template <>
CHCONFIGI_API std::string ToString<ContradictionType>(const ContradictionType& value);
template <>
CHCONFIGI_API std::string ToString<std::shared_ptr<IBuilder>>(const std::shared_ptr<IBuilder>& value);
template <>
CHCONFIGI_API std::string ToString<std::shared_ptr<IContradictionConfiguration>>(
    const std::shared_ptr<IContradictionConfiguration>& value);
template <>
CHCONFIGI_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(const std::shared_ptr<InterfaceBrokers>& value);

// Provided only for T = ContradictionType.
template <typename T>
T FromString(const std::string& text);
template <>
CHCONFIGI_API ContradictionType FromString<ContradictionType>(const std::string& text);

}  // namespace zyk::iface::chconfigi
