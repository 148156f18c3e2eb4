// SPDX-License-Identifier: MIT
#include "session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace chconfigi_tool {
namespace {

using ::testing::HasSubstr;

// Checks the text side of the tool: ParseSession and ParseSessions turn JSON into Session values
// or throw SessionError, while FormatSession, FormatOperation, ContradictionText and SessionText
// turn those values back into one canonical line. Two helpers reduce a parse to its error message,
// so that tables of broken inputs can be compared by a part of that message. RichSession supplies
// one session full of awkward values, which the round-trip, escaping, piecewise-writing and
// Normalise tests share. Its last operation is a default-constructed one, and those tests rely on
// that being the closing call.
std::string ParseError(const std::string& json) {
  try {
    ParseSession(json);
  } catch (const SessionError& error) {
    // The message is copied into the returned string before the exception object goes away.
    // Exceptions of other types are not caught here, so they reach GoogleTest and fail the running
    // test.
    return error.what();
  }
  // None of the expected messages occurs in this text, so a broken input that parses after all
  // fails the substring check in its row.
  return "(accepted)";
}

// One row of an error table, used for both parsers. The label goes into the failure trace. The
// input is a std::string, not a pointer, because rows are built by concatenation and one repeats a
// bracket 100000 times.
struct BrokenCase {
  const char* label;
  std::string json;
  std::string message;  // a part of the one-line message
};

// Each message starts with the path of the offending value, with list indexes counted from zero: a
// wrong second bound in the first operation is session.operations[0].range[1]. Errors in the JSON
// syntax itself have no path and begin with "not JSON" and a line and column instead.
TEST(ParseSession, RejectsBrokenDocumentsWithOneLineSayingWhereAndWhat) {
  // Several rows sit just past a limit. 2147483648 is one above the largest 32-bit integer and is
  // reported as out of range, but a number too big for 64 bits is read by the JSON library as
  // floating point and so fails as not an integer. Type 4294967298 is 2^32 + 2: cut to 32 bits it
  // would become 2, a valid type, so the range has to be checked before narrowing. In the second
  // row the stray brace is the 17th character, hence column 17.
  const std::vector<BrokenCase> cases = {
      {"empty file", "", "not JSON: parse error at line 1, column 1"},
      {"not JSON", "{\"operations\": [}", "not JSON: parse error at line 1, column 17"},
      {"second line", "{\"operations\": [\n  {\"op\": \"close\",}]}", "line 2"},
      {"trailing text", "{\"operations\": []} x", "not JSON"},
      {"top level array", "[]", "session: expected an object, got an array []"},
      {"no operations", "{}", "session: missing field \"operations\""},
      {"extra top field", "{\"operations\": [], \"x\": 1}", "session: unexpected field \"x\""},
      {"operations not array", "{\"operations\": {}}", "session.operations: expected an array"},
      {"op not object", "{\"operations\": [3]}", "session.operations[0]: expected an object, got an integer 3"},
      {"unknown op", "{\"operations\": [{\"op\": \"open\"}]}",
       "session.operations[0].op: unknown op \"open\"; expected one of addNumericDomain"},
      {"op missing", "{\"operations\": [{\"name\": \"x\"}]}", "session.operations[0]: missing field \"op\""},
      {"trailing comma", "{\"operations\": [{\"op\": \"close\"}, ]}", "not JSON"},
      {"missing name", "{\"operations\": [{\"op\": \"addSymbolicDomain\", \"symbols\": []}]}",
       "session.operations[0]: missing field \"name\""},
      {"missing range", "{\"operations\": [{\"op\": \"addNumericDomain\", \"name\": \"x\"}]}",
       "session.operations[0]: missing field \"range\""},
      {"field of another op", "{\"operations\": [{\"op\": \"close\", \"name\": \"x\"}]}",
       "session.operations[0]: unexpected field \"name\""},
      {"bound above 32 bits",
       "{\"operations\": [{\"op\": \"addNumericDomain\", \"name\": \"x\", \"range\": [0, 2147483648]}]}",
       "session.operations[0].range[1]: 2147483648 is outside the 32-bit range"},
      {"bound below 32 bits",
       "{\"operations\": [{\"op\": \"addNumericDomain\", \"name\": \"x\", \"range\": [-2147483649, 0]}]}",
       "session.operations[0].range[0]: -2147483649 is outside the 32-bit range"},
      {"bound beyond 64 bits",
       "{\"operations\": [{\"op\": \"addNumericDomain\", \"name\": \"x\", \"range\": [0, 99999999999999999999]}]}",
       "session.operations[0].range[1]: expected a 32-bit integer"},
      {"fractional bound", "{\"operations\": [{\"op\": \"addNumericDomain\", \"name\": \"x\", \"range\": [0.5, 1]}]}",
       "session.operations[0].range[0]: expected a 32-bit integer, got a number 0.5"},
      {"range of three", "{\"operations\": [{\"op\": \"addNumericDomain\", \"name\": \"x\", \"range\": [1, 2, 3]}]}",
       "session.operations[0].range: expected [lower, upper]"},
      {"name a number", "{\"operations\": [{\"op\": \"addNumericDomain\", \"name\": 5, \"range\": [1, 2]}]}",
       "session.operations[0].name: expected a string or {\"bytes\": \"<hex>\"}"},
      {"symbol a bool",
       "{\"operations\": [{\"op\": \"addSymbolicDomain\", \"name\": \"c\", \"symbols\": [\"a\", true]}]}",
       "session.operations[0].symbols[1]: expected a string"},
      {"flag a string",
       "{\"operations\": [{\"op\": \"addFlaggedSymbolicDomain\", \"name\": \"c\", \"symbols\": [], \"flag\": "
       "\"yes\"}]}",
       "session.operations[0].flag: expected true or false"},
      {"unknown type name",
       "{\"operations\": [{\"op\": \"addContradiction\", \"predicates\": [], \"type\": \"VIOLATION\", \"firstText\": "
       "\"\", "
       "\"secondText\": \"\"}]}",
       "session.operations[0].type: unknown type \"VIOLATION\"; expected CONTRADICTIONTYPE_NOT_AVAILABLE"},
      {"type name in lower case",
       "{\"operations\": [{\"op\": \"addContradiction\", \"predicates\": [], \"type\": "
       "\"contradictiontype_violation\", "
       "\"firstText\": \"\", \"secondText\": \"\"}]}",
       "unknown type"},
      {"type beyond 32 bits",
       "{\"operations\": [{\"op\": \"addContradiction\", \"predicates\": [], \"type\": 4294967298, \"firstText\": "
       "\"\", "
       "\"secondText\": \"\"}]}",
       "session.operations[0].type: 4294967298 is outside the 32-bit range"},
      {"unknown predicate kind",
       "{\"operations\": [{\"op\": \"addContradiction\", \"predicates\": [{\"kind\": \"fuzzy\", \"name\": \"p\"}], "
       "\"type\": 2, \"firstText\": \"\", \"secondText\": \"\"}]}",
       "session.operations[0].predicates[0].kind: unknown kind \"fuzzy\""},
      {"ranges on a symbolic predicate",
       "{\"operations\": [{\"op\": \"addContradiction\", \"predicates\": [{\"kind\": \"symbolic\", \"name\": \"p\", "
       "\"ranges\": []}], \"type\": 2, \"firstText\": \"\", \"secondText\": \"\"}]}",
       "session.operations[0].predicates[0]: unexpected field \"ranges\""},
      {"bad range in a predicate",
       "{\"operations\": [{\"op\": \"addContradiction\", \"predicates\": [{\"kind\": \"plain\", \"name\": \"a\"}, "
       "{\"kind\": \"numeric\", \"name\": \"p\", \"ranges\": [[1, 2], [3]]}], \"type\": 2, \"firstText\": \"\", "
       "\"secondText\": \"\"}]}",
       "session.operations[0].predicates[1].ranges[1]: expected [lower, upper]"},
      {"missing second text",
       "{\"operations\": [{\"op\": \"addContradiction\", \"predicates\": [], \"type\": 2, \"firstText\": \"\"}]}",
       "session.operations[0]: missing field \"secondText\""},
      {"close before the end", "{\"operations\": [{\"op\": \"close\"}, {\"op\": \"close\"}]}",
       "session.operations[0]: \"close\" must be the last operation"},
      {"index counts from zero",
       "{\"operations\": [{\"op\": \"addSymbolicDomain\", \"name\": \"a\", \"symbols\": []}, {\"op\": 1}]}",
       "session.operations[1].op: expected a string, got an integer 1"},
      {"odd hex",
       "{\"operations\": [{\"op\": \"addSymbolicDomain\", \"name\": {\"bytes\": \"abc\"}, \"symbols\": []}]}",
       "session.operations[0].name.bytes: odd number of hex digits"},
      {"not hex", "{\"operations\": [{\"op\": \"addSymbolicDomain\", \"name\": {\"bytes\": \"zz\"}, \"symbols\": []}]}",
       "session.operations[0].name.bytes: not a hex digit at offset 0"},
      {"bytes with another field",
       "{\"operations\": [{\"op\": \"addSymbolicDomain\", \"name\": {\"bytes\": \"00\", \"x\": 1}, \"symbols\": []}]}",
       "session.operations[0].name: expected a string or {\"bytes\": \"<hex>\"}"},
      {"duplicate field", "{\"operations\": [{\"op\": \"close\", \"op\": \"close\"}]}",
       "session.operations[0]: duplicate field \"op\""},
      {"duplicate field deep inside",
       "{\"operations\": [{\"op\": \"close\"}, {\"op\": \"addContradiction\", \"predicates\": [{\"kind\": \"plain\", "
       "\"name\": \"a\"}, {\"kind\": \"plain\", \"name\": \"a\", \"name\": \"b\"}]}]}",
       "session.operations[1].predicates[1]: duplicate field \"name\""},
      {"duplicate top field", "{\"operations\": [], \"operations\": []}", "session: duplicate field \"operations\""},
      {"invalid UTF-8 in JSON text",
       std::string("{\"operations\": [{\"op\": \"addSymbolicDomain\", \"name\": \"\xff\", "
                   "\"symbols\": []}]}"),
       "not JSON"},
      {"lone surrogate escape",
       "{\"operations\": [{\"op\": \"addSymbolicDomain\", \"name\": \"\\ud800\", \"symbols\": []}]}", "not JSON"},
      {"deep nesting", "{\"operations\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
       "nested deeper than"},
  };
  for (const BrokenCase& c : cases) {
    // Adds the row's label to every failure reported inside this iteration; without it a failing
    // check would not say which row it belongs to.
    SCOPED_TRACE(c.label);
    std::string message = ParseError(c.json);
    EXPECT_THAT(message, HasSubstr(c.message));
    // An input can hold a line break itself, as the "second line" row does, and the message must
    // not carry it over.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// The counterpart of ParseError for text that may hold several documents. The parsed sessions are
// dropped; only the message, or the same marker for accepted text, comes back.
std::string ParseSessionsError(const std::string& text) {
  try {
    ParseSessions(text);
  } catch (const SessionError& error) {
    return error.what();
  }
  return "(accepted)";
}

// Documents may follow each other with a line break, other white space or nothing at all between
// them, so the end of one is found from its JSON structure and not from the line ends.
TEST(ParseSessions, ReadsEveryDocumentOfAFileInOrder) {
  const std::string a = R"({"operations": [{"op": "addNumericDomain", "name": "a", "range": [1, 2]}]})";
  // The name holds braces, a bracket and an escaped quote. A splitter that counted brackets
  // without tracking strings and escapes would cut this document in the wrong place.
  const std::string b =
      R"({"operations": [{"op": "addSymbolicDomain", "name": "}{[\"", "symbols": ["]"]}, {"op": "close"}]})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one a line, as serve writes them", a + "\n" + b + "\n"},
      {"no line end at the end", a + "\n" + b},
      {"spread over lines, white space between", "\n  " + a + "\r\n\n\t" + b + "  \n"},
      {"on one line", a + b},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    const std::vector<Session> sessions = ParseSessions(text);
    // A fatal check, because the next two lines index the vector and would read past its end if a
    // document had been lost.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0], ParseSession(a));
    EXPECT_EQ(sessions[1], ParseSession(b));
  }
  // A single document gives a list of one session, equal to what ParseSession makes of the same
  // text.
  EXPECT_EQ(ParseSessions(a), std::vector<Session>{ParseSession(a)});
}

// Two ways of placing an error are checked. A well-formed document with wrong content gets a "line
// N: " prefix when the text holds more than one document. A syntax error carries line and column
// counted over the whole text, not from the start of its own document.
TEST(ParseSessions, PlacesAnErrorInTheFile) {
  // These 18 characters fix the column in the garbage row: a space is the 19th and the "x" the
  // 20th, hence column 20. In the row indented by two spaces the stray brace is the 17th character
  // of its document, so it is reported at column 19.
  const std::string good = R"({"operations": []})";
  const std::vector<BrokenCase> cases = {
      // One document fails exactly as ParseSession says.
      {"empty file", "", "not JSON: parse error at line 1, column 1"},
      {"one document", R"({"operations": [{"op": "close", "x": 1}]})", "session.operations[0]: unexpected field \"x\""},
      {"the third line", good + "\n" + good + "\n" + R"({"operations": [{"op": "close", "x": 1}]})",
       "line 3: session.operations[0]: unexpected field \"x\""},
      {"a duplicate field on the second line", good + "\n" + R"({"operations": [{"op": "close", "op": "close"}]})",
       "line 2: session.operations[0]: duplicate field \"op\""},
      {"not JSON on the second line, column counted in the file", good + "\n  " + R"({"operations": [}])",
       "not JSON: parse error at line 2, column 19"},
      {"not JSON on a later line of a document", good + "\n" + "{\"operations\":\n  [}]}",
       "not JSON: parse error at line 3, column 4"},
      {"garbage after a document", good + " x", "not JSON: parse error at line 1, column 20"},
      {"an unclosed last document", good + "\n{\"operations\": [", "not JSON: parse error at line 2"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = ParseSessionsError(c.json);
    EXPECT_THAT(message, HasSubstr(c.message));
    // The prefix with the line number is part of the same single line; joining two documents with
    // a line break must not leak one into the message.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  // The same text fails the same way in ParseSession, where it is one document.
  EXPECT_EQ(ParseSessionsError(R"({"operations": []]})"), ParseError(R"({"operations": []]})"));
}

// A session touching every field, every predicate kind and the limits of every number.
Session RichSession() {
  Session session;
  Operation numeric;
  numeric.op = OpKind::kAddNumericDomain;
  numeric.name = "speed";
  // The lower limit is written as a subtraction because 2147483648 does not fit a 32-bit int, and
  // the minus sign is applied only after the literal has been read.
  numeric.range = {-2147483647 - 1, 2147483647};
  Operation symbolic;
  symbolic.op = OpKind::kAddSymbolicDomain;
  symbolic.name = "";
  // Repeated and empty symbols have to survive as they are, in order. The length 10 is given
  // because the text contains a NUL; built from the pointer alone the string would end after
  // "nul".
  symbolic.symbols = {"", "dup", "dup", std::string("nul\0inside", 10)};
  Operation flagged;
  flagged.op = OpKind::kAddFlaggedSymbolicDomain;
  // The byte 0xff cannot occur in UTF-8, so this name has to be written in the hex form and not as
  // a JSON string.
  flagged.name = "\xff\xfe not UTF-8";
  flagged.symbols = {"\xc3\xa9t\xc3\xa9", "\xed\xa0\x80"};
  flagged.flag = false;
  Operation contradiction;
  contradiction.op = OpKind::kAddContradiction;
  // The first numeric entry has a reversed range, 7 to 3, and the last has no ranges at all. Both
  // must come through unchanged: a range's order is not corrected and an empty list is not
  // dropped.
  contradiction.predicates = {
      {PredicateKind::kNumeric, "n", {{7, 3}, {0, 0}}, {}},
      {PredicateKind::kSymbolic, "s", {}, {"a", "\xc0\x80"}},
      {PredicateKind::kPlain, "p", {}, {}},
      {PredicateKind::kNumeric, "empty", {}, {}},
  };
  // A type without a name, so it is written as a number and must be read back as one.
  contradiction.type = 7;
  // The line break in this text has to appear as an escape in the output, or the session would no
  // longer fit on one line.
  contradiction.firstText = "first \"quoted\"\n\ttext";
  contradiction.secondText = "\x80";
  // Copies the operation above and then changes only the predicates and the type, which gives a
  // contradiction with an empty predicate list, a negative type and the same difficult texts.
  Operation negativeType = contradiction;
  negativeType.predicates.clear();
  negativeType.type = -1;
  // The default-constructed operation at the end serves as the close call. It has to stay last,
  // since a close anywhere else is rejected by ParseSession.
  session.operations = {numeric, symbolic, flagged, contradiction, negativeType, Operation{}};
  return session;
}

TEST(FormatSession, ParsesBackToTheSameSessionOnOneLine) {
  Session session = RichSession();
  std::string text = FormatSession(session);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(ParseSession(text), session);
  // Formatting the parsed text again must give the same text, so the written form is stable and
  // not merely equivalent.
  EXPECT_EQ(FormatSession(ParseSession(text)), text);
}

// The normal form does not depend on how the input was laid out: spaces go, "op" comes first and
// the other fields follow in a fixed order. Type 2 is replaced by its name, while 3, which has
// none, stays a number.
TEST(FormatSession, WritesTheNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"operations": [{"range": [1, 2], "name": "x", "op": "addNumericDomain"}]})",
       R"({"operations":[{"op":"addNumericDomain","name":"x","range":[1,2]}]})"},
      {R"({"operations": [{"op": "addFlaggedSymbolicDomain", "flag": true, "symbols": ["a"], "name": "m"}]})",
       R"({"operations":[{"op":"addFlaggedSymbolicDomain","name":"m","symbols":["a"],"flag":true}]})"},
      {R"({"operations": [{"op": "addContradiction", "predicates": [{"name": "p", "kind": "plain"}], "type": 2,
          "secondText": "b", "firstText": "a"}]})",
       R"({"operations":[{"op":"addContradiction","predicates":[{"kind":"plain","name":"p"}],)"
       R"("type":"CONTRADICTIONTYPE_VIOLATION","firstText":"a","secondText":"b"}]})"},
      {R"({"operations": [{"op": "addContradiction", "predicates": [], "type": 3, "firstText": "", "secondText": ""}]})",
       R"({"operations":[{"op":"addContradiction","predicates":[],"type":3,"firstText":"","secondText":""}]})"},
      // Bytes that are valid UTF-8 are written as a string; others as lower-case hex.
      {R"({"operations": [{"op": "addSymbolicDomain", "name": {"bytes": "C3A9"}, "symbols": [{"bytes": "FF"}]}]})",
       R"({"operations":[{"op":"addSymbolicDomain","name":"é","symbols":[{"bytes":"ff"}]}]})"},
      {R"({"operations": [{"op": "addSymbolicDomain", "name": {"bytes": ""}, "symbols": ["\u0000"]}]})",
       R"({"operations":[{"op":"addSymbolicDomain","name":"","symbols":["\u0000"]}]})"},
  };
  for (const auto& [input, normal] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(FormatSession(ParseSession(input)), normal);
  }
}

// The normal form is written without a JSON tree; it is what the JSON library writes of the same
// document, texts with every character that needs escaping included.
TEST(FormatSession, WritesWhatTheJsonLibraryWrites) {
  std::string everyAscii;
  // Runs from 0 to 127, so every control character, the quote and the backslash are in the text.
  // Appending one character at a time keeps the leading NUL, which a C string could not carry.
  for (int c = 0; c < 128; ++c) everyAscii.push_back(static_cast<char>(c));
  Session session = RichSession();
  Operation texts;
  texts.op = OpKind::kAddSymbolicDomain;
  texts.name = everyAscii;
  texts.symbols = {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\x7f", "", "\\\"/"};
  // Goes in at the front because the session already ends with its close call, and nothing may
  // follow that.
  session.operations.insert(session.operations.begin(), texts);
  const std::string text = FormatSession(session);
  // The ordered variant keeps the fields in the order they were read. The plain json type sorts
  // them by name, so its dump would differ from the normal form even when every value is right.
  EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump());
  EXPECT_EQ(ParseSession(text), session);
}

TEST(ContradictionText, IsFormatOperationOfTheWholeList) {
  // The loop binds to a member of the temporary session, which keeps the whole session alive until
  // the loop ends.
  for (const Operation& op : RichSession().operations) {
    if (op.op != OpKind::kAddContradiction) continue;
    ContradictionText text;
    // Predicates are handed over one at a time, and Finish supplies the type and texts that follow
    // them. One of the two contradictions has four predicates and the other none, so separators
    // between entries are checked as well as the empty list.
    for (const PredicateEntry& predicate : op.predicates) text.Add(predicate);
    EXPECT_EQ(text.Finish(op.type, op.firstText, op.secondText), FormatOperation(op));
  }
  Operation empty;
  empty.op = OpKind::kAddContradiction;
  empty.type = 1;
  EXPECT_EQ(ContradictionText().Finish(1, "", ""), FormatOperation(empty));
}

TEST(FormatSession, EscapesEveryTextThatIsNotUtf8AsBytes) {
  Session session = RichSession();
  std::string text = FormatSession(session);
  // One bad byte turns the whole text into hex, readable part included: 20 6e 6f 74 is " not".
  EXPECT_THAT(text, HasSubstr(R"("name":{"bytes":"fffe206e6f74205554462d38"})"));
  EXPECT_THAT(text, HasSubstr(R"({"bytes":"eda080"})"));  // a surrogate
  EXPECT_THAT(text, HasSubstr(R"({"bytes":"c080"})"));    // an overlong NUL
  EXPECT_THAT(text, HasSubstr(R"("secondText":{"bytes":"80"})"));
  EXPECT_THAT(text, HasSubstr(R"("nul\u0000inside")"));  // NUL is valid UTF-8: stays a string
}

TEST(SessionText, MakesWhatFormatSessionWritesCallByCall) {
  // Three cases: a session with many calls, one without any operation, and one holding only the
  // added close.
  for (const Session& session : {RichSession(), Session{}, Normalise(Session{})}) {
    SessionText text;
    for (const Operation& op : session.operations) {
      const size_t before = text.Calls();
      text.Append(FormatOperation(op));
      EXPECT_EQ(text.Calls(), before + 1);
    }
    // Take hands over the finished line and resets the object, so the count is zero afterwards and
    // a second Take gives the text of an empty session.
    EXPECT_EQ(text.Take(), FormatSession(session));
    EXPECT_EQ(text.Calls(), 0u);
    EXPECT_EQ(text.Take(), FormatSession(Session{})) << "taking leaves it empty";
  }
}

TEST(Normalise, AppendsCloseOnlyWhenMissing) {
  Session empty;
  ASSERT_EQ(Normalise(empty).operations.size(), 1u);
  EXPECT_EQ(Normalise(empty).operations[0].op, OpKind::kClose);

  Session closed = RichSession();
  // A session that already ends with close comes back unchanged, so normalising twice adds
  // nothing.
  EXPECT_EQ(Normalise(closed), closed);

  Session open = RichSession();
  // Removes the closing operation; Normalise has to restore exactly that one.
  open.operations.pop_back();
  EXPECT_EQ(Normalise(open), closed);

  // CallCount gives the length after normalising: 1 for the empty session and 6 for both the
  // closed session and the one with five operations left.
  for (const Session& session : {empty, closed, open})
    EXPECT_EQ(CallCount(session), Normalise(session).operations.size());
}

// The rows come in pairs around each limit: U+D7FF is accepted and U+D800, the first surrogate, is
// not; U+10FFFF is accepted and the next code point is not. Overlong forms are rejected even
// though they would decode to a permitted character.
TEST(IsValidUtf8, FollowsTheStrictDefinition) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {std::string("\0", 1), true},
      {"\xc3\xa9", true},           // é
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xef\xbf\xbf", true},       // U+FFFF
      {"\x80", false},              // lone continuation byte
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},          // truncated
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\x80", false},      // overlong three-byte form
      {"\xf0\x80\x80\x80", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"ok\xc3\xa9\xc3", false},  // valid start, truncated end
      {"\xc3\x28", false},        // bad continuation
  };
  for (const auto& [text, valid] : cases) {
    // PrintToString escapes bytes that cannot be printed, so the trace stays readable for rows
    // that are not valid text.
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(IsValidUtf8(text), valid);
  }
}

}  // namespace
}  // namespace chconfigi_tool
