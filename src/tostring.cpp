// SPDX-License-Identifier: MIT
// Text forms of the lists, the enumeration, the primitive and pointer types, and the one parser.
// Every piece goes through ordinary stream insertion, so a field width pads only the first piece.
#include "chconfigi/tostring.h"

#include <ostream>
#include <sstream>

#include "chconfigiprotocol.h"
#include "trace/trace.h"

namespace zyk::iface::chconfigi {

namespace {

constexpr const char* kNotAvailable = "CONTRADICTIONTYPE_NOT_AVAILABLE";
constexpr const char* kNotSupported = "CONTRADICTIONTYPE_NOT_SUPPORTED";
constexpr const char* kViolation = "CONTRADICTIONTYPE_VIOLATION";

// Where a failed parse is reported; fixed so that the report is the same in every build.
// Fatal reports of the text forms name the file they have always named.
constexpr const char* kReportFile = "chconfigi_tostring";
constexpr int kReportLine = 157;
constexpr const char* kReportFunction = "zyk::iface::chconfigi::FromString";

template <typename List>
std::ostream& writeList(std::ostream& out, const List& list) {
  out << "[";
  bool first = true;
  for (const auto& element : list) {
    if (!first) out << ", ";
    first = false;
    out << element;
  }
  return out << "]";
}

template <typename T>
std::string viaStream(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SymbolList& value) { return writeList(out, value); }
std::ostream& operator<<(std::ostream& out, const std::vector<Range>& value) { return writeList(out, value); }
// Elements go through the Predicate operator, so each prints its base text only.
std::ostream& operator<<(std::ostream& out, const std::vector<Predicate>& value) { return writeList(out, value); }

std::ostream& operator<<(std::ostream& out, ContradictionType value) {
  switch (value) {
    case CONTRADICTIONTYPE_NOT_AVAILABLE:
      return out << kNotAvailable;
    case CONTRADICTIONTYPE_NOT_SUPPORTED:
      return out << kNotSupported;
    case CONTRADICTIONTYPE_VIOLATION:
      return out << kViolation;
  }
  // A number decoded from a peer need not name an enumerator.
  return out << "unknown ContradictionType";
}

std::istream& operator>>(std::istringstream& in, ContradictionType& value) {
  value = FromString<ContradictionType>(in.str());
  return in;
}

template <>
std::string ToString<bool>(const bool& value) {
  return viaStream(value);
}
template <>
std::string ToString<unsigned char>(const unsigned char& value) {
  return viaStream(value);
}
template <>
std::string ToString<int>(const int& value) {
  return viaStream(value);
}
template <>
std::string ToString<long long>(const long long& value) {
  return viaStream(value);
}
template <>
std::string ToString<double>(const double& value) {
  return viaStream(value);
}
template <>
std::string ToString<std::string>(const std::string& value) {
  return viaStream(value);
}
template <>
std::string ToString<Range>(const Range& value) {
  return viaStream(value);
}
template <>
std::string ToString<std::vector<Range>>(const std::vector<Range>& value) {
  return viaStream(value);
}
template <>
std::string ToString<Predicate>(const Predicate& value) {
  return viaStream(value);
}
template <>
std::string ToString<std::vector<Predicate>>(const std::vector<Predicate>& value) {
  return viaStream(value);
}
template <>
std::string ToString<NumericPredicate>(const NumericPredicate& value) {
  return viaStream(value);
}
template <>
std::string ToString<SymbolicPredicate>(const SymbolicPredicate& value) {
  return viaStream(value);
}
template <>
std::string ToString<SymbolList>(const SymbolList& value) {
  return viaStream(value);
}
template <>
std::string ToString<ContradictionType>(const ContradictionType& value) {
  return viaStream(value);
}
template <>
std::string ToString<std::shared_ptr<IBuilder>>(const std::shared_ptr<IBuilder>& value) {
  return viaStream(static_cast<const void*>(value.get()));
}
template <>
std::string ToString<std::shared_ptr<IContradictionConfiguration>>(
    const std::shared_ptr<IContradictionConfiguration>& value) {
  return viaStream(static_cast<const void*>(value.get()));
}
template <>
std::string ToString<std::shared_ptr<InterfaceBrokers>>(const std::shared_ptr<InterfaceBrokers>& value) {
  return viaStream(static_cast<const void*>(value.get()));
}

template <>
ContradictionType FromString<ContradictionType>(const std::string& text) {
  if (text == kNotAvailable) return CONTRADICTIONTYPE_NOT_AVAILABLE;
  if (text == kNotSupported) return CONTRADICTIONTYPE_NOT_SUPPORTED;
  if (text == kViolation) return CONTRADICTIONTYPE_VIOLATION;
  dus_sds_log(kReportFile, kReportLine, kReportFunction, kComponentName,
              dus_sds_fatal(kFatalClass, kFatalCode, "Value is not a ContradictionType: %s", text.c_str()));
  return CONTRADICTIONTYPE_NOT_AVAILABLE;
}

}  // namespace zyk::iface::chconfigi
