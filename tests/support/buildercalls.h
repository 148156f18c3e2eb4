// SPDX-License-Identifier: MIT
// Builder calls as data, for the unit, stack and end-to-end tests: a script a client plays on its
// builder, a builder that records what it receives, and one text line per call with every argument
// in full (a predicate's kind and values too, not only its name as Predicate's own equality does).
// Two calls are equal when their lines are; the lines also carry calls across processes.
//
//   auto script = testsupport::FullScript("alpha");
//   testsupport::Play(*builder, script);
//   EXPECT_EQ(received, script);
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "chconfigi/chconfigi.h"

namespace testsupport {

namespace cc = zyk::iface::chconfigi;

enum class Op { NumericDomain, SymbolicDomain, FlaggedSymbolicDomain, Contradiction, Close };

struct Call {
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

// `text` in double quotes, with quotes, backslashes and every byte outside printable ASCII escaped,
// so that a line never holds a line end and two different texts never look alike.
inline std::string Quoted(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      quoted += "\\x";
      quoted += digits[byte >> 4];
      quoted += digits[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

inline std::string Describe(const cc::Range& range) {
  // Appended rather than "[" + ...: mingw's g++ 12 warns falsely there (-Wrestrict) at -O3.
  std::string text = "[";
  text += std::to_string(range.getLowerBound()) + "," + std::to_string(range.getUpperBound()) + "]";
  return text;
}

inline std::string Describe(const cc::SymbolList& symbols) {
  std::string text = std::to_string(symbols.size()) + "{";
  for (size_t i = 0; i < symbols.size(); ++i) {
    if (i) text += ',';
    text += Quoted(symbols[i]);
  }
  return text + "}";
}

inline std::string Describe(const cc::Predicate& predicate) {
  if (predicate.instanceOf<cc::NumericPredicate>()) {
    std::string text = "numeric " + Quoted(predicate.getName()) + " ";
    const auto ranges = predicate.cast<cc::NumericPredicate>().getIncludedValues();
    text += std::to_string(ranges.size()) + "{";
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (i) text += ',';
      text += Describe(ranges[i]);
    }
    return text + "}";
  }
  if (predicate.instanceOf<cc::SymbolicPredicate>()) {
    return "symbolic " + Quoted(predicate.getName()) + " " +
           Describe(predicate.cast<cc::SymbolicPredicate>().getIncludedValues());
  }
  return "plain " + Quoted(predicate.getName());
}

inline std::string Describe(const std::vector<cc::Predicate>& predicates) {
  std::string text = std::to_string(predicates.size()) + "[";
  for (size_t i = 0; i < predicates.size(); ++i) {
    if (i) text += " | ";
    text += Describe(predicates[i]);
  }
  return text + "]";
}

// One line with the call and every argument in full.
inline std::string Line(const Call& call) {
  switch (call.op) {
    case Op::NumericDomain:
      return "addNumericDomain(" + Quoted(call.name) + ", " + Describe(call.range) + ")";
    case Op::SymbolicDomain:
      return "addSymbolicDomain(" + Quoted(call.name) + ", " + Describe(call.symbols) + ")";
    case Op::FlaggedSymbolicDomain:
      return "addFlaggedSymbolicDomain(" + Quoted(call.name) + ", " + Describe(call.symbols) + ", " +
             (call.flag ? "true" : "false") + ")";
    case Op::Contradiction:
      return "addContradiction(" + Describe(call.predicates) + ", " + std::to_string(static_cast<int32_t>(call.type)) +
             ", " + Quoted(call.firstText) + ", " + Quoted(call.secondText) + ")";
    case Op::Close:
      return "close()";
  }
  return "unknown call";
}

inline std::vector<std::string> Lines(const std::vector<Call>& calls) {
  std::vector<std::string> lines;
  for (const Call& call : calls) lines.push_back(Line(call));
  return lines;
}

inline bool operator==(const Call& a, const Call& b) { return Line(a) == Line(b); }

// Shown by GoogleTest when two calls differ.
inline void PrintTo(const Call& call, std::ostream* out) { *out << Line(call); }

inline void Play(cc::IBuilder& builder, const Call& call) {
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

inline void Play(cc::IBuilder& builder, const std::vector<Call>& script) {
  for (const Call& call : script) Play(builder, call);
}

// Every operation, with the arguments a wire encoding gets wrong first: empty and long lists, mixed
// predicate kinds, bytes above 127 and NUL inside texts, 32-bit limits, a type no enumerator names.
// `tag` makes the names of one script unique among those of other clients. Ends with close().
inline std::vector<Call> FullScript(const std::string& tag) {
  const std::string high = "\xC3\xA9t\xC3\xA9-\xFF\x80\x7F";
  const std::string withNul("nul\0inside", 10);
  std::vector<cc::Predicate> mixed;
  for (int i = 0; i < 1000; ++i) {
    std::string name = tag + "-p" + std::to_string(i) + (i % 7 == 0 ? high : "");
    switch (i % 4) {
      case 0:
        mixed.emplace_back(std::move(name));
        break;
      case 1:
        mixed.push_back(cc::NumericPredicate(std::move(name), {cc::Range(INT_MIN, i), cc::Range(i, INT_MAX)}));
        break;
      case 2:
        mixed.push_back(cc::SymbolicPredicate(std::move(name), cc::SymbolList(static_cast<size_t>(i % 5), high)));
        break;
      default:
        mixed.push_back(cc::NumericPredicate(std::move(name), {}));
        break;
    }
  }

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

// A builder that hands every call it receives to `record`.
class RecordingBuilder : public cc::IBuilder {
 public:
  explicit RecordingBuilder(std::function<void(Call)> record) : record_(std::move(record)) {}

  void addNumericDomain(const std::string& name, const cc::Range& range) override {
    record_(NumericDomainCall(name, range));
  }
  void addSymbolicDomain(const std::string& name, const cc::SymbolList& symbols) override {
    record_(SymbolicDomainCall(name, symbols));
  }
  void addFlaggedSymbolicDomain(const std::string& name, const cc::SymbolList& symbols, bool flag) override {
    record_(FlaggedSymbolicDomainCall(name, symbols, flag));
  }
  void addContradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType type,
                        const std::string& firstText, const std::string& secondText) override {
    record_(ContradictionCall(predicates, type, firstText, secondText));
  }
  void close() override { record_(CloseCall()); }

 private:
  std::function<void(Call)> record_;
};

}  // namespace testsupport
