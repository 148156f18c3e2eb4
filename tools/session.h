// SPDX-License-Identifier: MIT
// Session: the ordered calls made on one builder, and their JSON form (one document per session).
//
//   {"operations": [
//     {"op": "addNumericDomain", "name": "speed", "range": [0, 120]},
//     {"op": "addSymbolicDomain", "name": "colour", "symbols": ["red", "green"]},
//     {"op": "addFlaggedSymbolicDomain", "name": "mode", "symbols": ["a"], "flag": true},
//     {"op": "addContradiction",
//      "predicates": [{"kind": "numeric", "name": "speed", "ranges": [[100, 120]]},
//                     {"kind": "symbolic", "name": "colour", "symbols": ["red"]},
//                     {"kind": "plain", "name": "p"}],
//      "type": "CONTRADICTIONTYPE_VIOLATION", "firstText": "too fast", "secondText": "in red"},
//     {"op": "close"}]}
//
// Every text (name, symbol, firstText, secondText) is a JSON string when it is valid UTF-8, and
// otherwise the object {"bytes": "<hex>"} with two hex digits per byte; on input either form is
// accepted for any text. A type is its enumerator name or any 32-bit integer. "close" may only be
// the last operation. Unknown and duplicate fields are errors.
//
// A session file holds one or more such documents, separated by white space: serve writes one a
// line. ParseSession and ParseSessions check the whole text before returning, so a caller never
// acts on half a file. FormatSession writes the normal form: one line, fields in the order above,
// texts as strings where possible (lower-case hex otherwise), types 0 to 2 by name.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace chconfigi_tool {

struct IntRange {
  int32_t lower = 0;
  int32_t upper = 0;
  bool operator==(const IntRange&) const = default;
};

enum class PredicateKind { kPlain, kNumeric, kSymbolic };

struct PredicateEntry {
  PredicateKind kind = PredicateKind::kPlain;
  std::string name;
  std::vector<IntRange> ranges;      // numeric only
  std::vector<std::string> symbols;  // symbolic only
  bool operator==(const PredicateEntry&) const = default;
};

enum class OpKind { kAddNumericDomain, kAddSymbolicDomain, kAddFlaggedSymbolicDomain, kAddContradiction, kClose };

// One builder call; only the fields of its kind are used.
struct Operation {
  OpKind op = OpKind::kClose;
  std::string name;
  IntRange range;
  std::vector<std::string> symbols;
  bool flag = false;
  std::vector<PredicateEntry> predicates;
  int32_t type = 0;
  std::string firstText;
  std::string secondText;
  bool operator==(const Operation&) const = default;
};

struct Session {
  std::vector<Operation> operations;
  bool operator==(const Session&) const = default;
};

// A session document that cannot be used. The message is one line: where (a line and column, or
// the path of the value such as operations[2].range[1]) and what was expected.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The op names of the JSON form ("addNumericDomain", ..., "close").
std::string_view OpName(OpKind op);

// One document.
Session ParseSession(std::string_view json);
// Every document of a session file, in file order. A file of one document fails as ParseSession
// does; in a file of several, a message also names the line where the failing document starts.
std::vector<Session> ParseSessions(std::string_view text);
// One line of JSON, without a line end.
std::string FormatSession(const Session& session);
// One operation as it stands inside FormatSession's text.
std::string FormatOperation(const Operation& op);

// FormatOperation's text of an addContradiction made predicate by predicate, so that a recorder
// never holds a long list as values and as text at once:
//
//   ContradictionText text;
//   for (const PredicateEntry& predicate : ...) text.Add(predicate);
//   std::string operation = text.Finish(type, firstText, secondText);
class ContradictionText {
 public:
  void Add(const PredicateEntry& predicate);
  // The operation's text; this is empty again.
  std::string Finish(int32_t type, std::string_view firstText, std::string_view secondText);

 private:
  std::string text_;
};

// A session's normal form made call by call, so that a recorder holds the text it will write (each
// call's text at its exact size) rather than the values:
//
//   SessionText text;
//   text.Append(FormatOperation(op));  // for each call
//   std::string line = text.Take();    // what FormatSession gives for those calls; text is empty again
class SessionText {
 public:
  // `operation` is FormatOperation's text of one call.
  void Append(std::string operation);
  // The memory Append takes for `operation`.
  static size_t BytesToAppend(const std::string& operation) { return operation.size() + sizeof(std::string); }
  size_t Calls() const { return operations_.size(); }
  std::string Take();
  // Forgets the calls and gives their memory back.
  void Clear();

 private:
  std::vector<std::string> operations_;
};

// The session as a sender makes it: ends with close.
Session Normalise(Session session);
// The calls a sender makes for the session, close included: Normalise(session).operations.size().
size_t CallCount(const Session& session);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace chconfigi_tool
