// SPDX-License-Identifier: MIT
#include "session.h"

#include <array>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace chconfigi_tool {
namespace {

using Json = nlohmann::ordered_json;

// Deeper documents are never sessions; the limit keeps hostile nesting cheap.
constexpr int kMaxDepth = 32;

// The index is the type's number, so the order matters: Reader::Type turns the third name into 2,
// and AppendContradictionEnd turns 2 back into that name.
constexpr std::array<std::string_view, 3> kTypeNames = {
    "CONTRADICTIONTYPE_NOT_AVAILABLE", "CONTRADICTIONTYPE_NOT_SUPPORTED", "CONTRADICTIONTYPE_VIOLATION"};

struct OpInfo {
  OpKind kind;
  std::string_view name;
  std::vector<std::string_view> fields;  // besides "op"
};

// The one table of operations, used for reading and for writing. ReadOperation takes from it the
// fields an operation may have, and OpName the name that is written, so a new kind needs an entry
// here as well as a case in both switches.
const std::vector<OpInfo>& Ops() {
  static const std::vector<OpInfo> ops = {
      {OpKind::kAddNumericDomain, "addNumericDomain", {"name", "range"}},
      {OpKind::kAddSymbolicDomain, "addSymbolicDomain", {"name", "symbols"}},
      {OpKind::kAddFlaggedSymbolicDomain, "addFlaggedSymbolicDomain", {"name", "symbols", "flag"}},
      {OpKind::kAddContradiction, "addContradiction", {"predicates", "type", "firstText", "secondText"}},
      {OpKind::kClose, "close", {}},
  };
  return ops;
}

// dump() throws on text that is not valid UTF-8, so this is for names from the code or from an
// already parsed document.
std::string Quote(std::string_view text) { return Json(std::string(text)).dump(); }

// Invalid UTF-8 is replaced instead of throwing, so that building a message does not fail itself.
// The result has at most 40 bytes: longer text is cut to 37 and gets three dots.
std::string Shown(const Json& value) {
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return text.size() > 40 ? text.substr(0, 37) + "..." : text;
}

// The integer test has to come before the general number test, which is true for integers as well.
std::string TypeOf(const Json& value) {
  if (value.is_number_integer()) return "an integer";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_null()) return "null";
  if (value.is_array()) return "an array";
  return "an object";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one value of the document, knowing where it is for the messages.
class Reader {
 public:
  // The value is kept by reference, so the document must outlive its readers. The path is a copy
  // that grows with each step down, for example session.operations[2].name.
  Reader(const Json& value, std::string path) : value_(value), path_(std::move(path)) {}

  [[noreturn]] void Fail(const std::string& what) const { throw SessionError(path_ + ": " + what); }
  [[noreturn]] void Expected(const std::string& what) const {
    Fail("expected " + what + ", got " + TypeOf(value_) + " " + Shown(value_));
  }

  // Fail does not return, so the iterator is valid below it. A missing field is reported at the
  // path of the object that lacks it.
  Reader Field(std::string_view key) const {
    auto it = value_.find(std::string(key));
    if (it == value_.end()) Fail("missing field " + Quote(key));
    return Reader(*it, path_ + "." + std::string(key));
  }
  Reader Element(size_t index) const { return Reader(value_[index], path_ + "[" + std::to_string(index) + "]"); }

  // The object's fields must be exactly `allowed`.
  void OnlyFields(const std::vector<std::string_view>& allowed) const {
    if (!value_.is_object()) Expected("an object");
    for (const auto& [key, unused] : value_.items()) {
      bool known = false;
      for (std::string_view name : allowed) known = known || name == key;
      if (!known) Fail("unexpected field " + Quote(key));
    }
  }

  const Json& Array() const {
    if (!value_.is_array()) Expected("an array");
    return value_;
  }

  // Undoes AppendText: a plain string is taken as it is, and {"bytes":"ff00"} gives the two bytes
  // 0xFF and 0x00. The object form must have that single field, otherwise the general message
  // below is used.
  std::string String() const {
    if (value_.is_string()) return value_.get<std::string>();
    if (value_.is_object() && value_.size() == 1 && value_.contains("bytes")) {
      const Json& hex = value_["bytes"];
      if (!hex.is_string()) Field("bytes").Expected("a string of hex digits");
      return Unhex(hex.get_ref<const std::string&>());
    }
    Expected("a string or {\"bytes\": \"<hex>\"}");
  }

  int32_t Int32() const {
    // Unsigned numbers are tested first because is_number_integer is true for them too, and
    // reading a huge one as int64_t would wrap: 18446744073709551615 would pass as -1.
    if (value_.is_number_unsigned()) {
      if (value_.get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()}) {
        return static_cast<int32_t>(value_.get<uint64_t>());
      }
    } else if (value_.is_number_integer()) {
      int64_t number = value_.get<int64_t>();
      if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(number);
      }
    } else {
      Expected("a 32-bit integer");
    }
    // Reached by integers that do not fit, such as 2147483648. A number with a fraction or
    // exponent, even 1.0, was refused above as not being an integer.
    Fail(Shown(value_) + " is outside the 32-bit range -2147483648 to 2147483647");
  }

  bool Bool() const {
    if (!value_.is_boolean()) Expected("true or false");
    return value_.get<bool>();
  }

  // The two bounds are not compared with each other: [9, 3] is read as given.
  IntRange Range() const {
    if (!value_.is_array() || value_.size() != 2) Expected("[lower, upper]");
    return {Element(0).Int32(), Element(1).Int32()};
  }

  std::vector<std::string> Strings() const {
    std::vector<std::string> result;
    const Json& array = Array();
    for (size_t i = 0; i < array.size(); ++i) result.push_back(Element(i).String());
    return result;
  }

  int32_t Type() const {
    if (value_.is_string()) {
      const auto& text = value_.get_ref<const std::string&>();
      for (size_t i = 0; i < kTypeNames.size(); ++i) {
        if (text == kTypeNames[i]) return static_cast<int32_t>(i);
      }
      Fail("unknown type " + Shown(value_) + "; expected " + std::string(kTypeNames[0]) + ", " +
           std::string(kTypeNames[1]) + ", " + std::string(kTypeNames[2]) + " or a 32-bit integer");
    }
    // This check gives a message that mentions type names. A fractional number passes it and is
    // then refused by Int32.
    if (!value_.is_number()) Expected("a type name or a 32-bit integer");
    return Int32();
  }

  PredicateEntry Predicate() const {
    if (!value_.is_object()) Expected("an object");
    PredicateEntry predicate;
    // The kind is read before the other fields are checked, because it decides which of them are
    // allowed. A missing kind is therefore reported ahead of a stray field.
    std::string kind = Field("kind").Word();
    if (kind == "numeric") {
      OnlyFields({"kind", "name", "ranges"});
      predicate.kind = PredicateKind::kNumeric;
      Reader ranges = Field("ranges");
      const Json& array = ranges.Array();
      for (size_t i = 0; i < array.size(); ++i) predicate.ranges.push_back(ranges.Element(i).Range());
    } else if (kind == "symbolic") {
      OnlyFields({"kind", "name", "symbols"});
      predicate.kind = PredicateKind::kSymbolic;
      predicate.symbols = Field("symbols").Strings();
    } else if (kind == "plain") {
      // The kind is left at the entry's default, which AppendPredicate has to write as "plain" for
      // the value to survive a round trip.
      OnlyFields({"kind", "name"});
    } else {
      Field("kind").Fail("unknown kind " + Quote(kind) + "; expected \"numeric\", \"symbolic\" or \"plain\"");
    }
    predicate.name = Field("name").String();
    return predicate;
  }

  // A plain JSON string (op and kind names are never escaped as bytes).
  std::string Word() const {
    if (!value_.is_string()) Expected("a string");
    return value_.get<std::string>();
  }

 private:
  std::string Unhex(const std::string& hex) const {
    if (hex.size() % 2 != 0) Field("bytes").Fail("odd number of hex digits");
    std::string bytes;
    // Two digits make one byte, high half first: "4a" gives 4 * 16 + 10 = 74. The even length
    // checked above keeps hex[i + 1] inside the text.
    for (size_t i = 0; i < hex.size(); i += 2) {
      int high = HexDigit(hex[i]);
      int low = HexDigit(hex[i + 1]);
      // The offset names the first bad digit of the pair: "4g" is reported at 1, "g4" at 0.
      if (high < 0 || low < 0) Field("bytes").Fail("not a hex digit at offset " + std::to_string(high < 0 ? i : i + 1));
      bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
  }

  const Json& value_;
  std::string path_;
};

Operation ReadOperation(const Reader& reader) {
  // Before the operation is known, fields are checked against those of all operations together.
  // This also makes sure that the value is an object. The narrower check follows once the name is
  // found: {"op":"close","name":"x"} passes here and fails there.
  reader.OnlyFields({"op", "name", "range", "symbols", "flag", "predicates", "type", "firstText", "secondText"});
  std::string name = reader.Field("op").Word();
  const OpInfo* info = nullptr;
  for (const OpInfo& candidate : Ops()) {
    if (candidate.name == name) info = &candidate;
  }
  if (info == nullptr) {
    std::string known;
    for (const OpInfo& candidate : Ops()) known += (known.empty() ? "" : ", ") + std::string(candidate.name);
    reader.Field("op").Fail("unknown op " + Quote(name) + "; expected one of " + known);
  }
  std::vector<std::string_view> fields = info->fields;
  fields.push_back("op");
  reader.OnlyFields(fields);

  Operation op;
  op.op = info->kind;
  switch (op.op) {
    case OpKind::kAddNumericDomain:
      op.name = reader.Field("name").String();
      op.range = reader.Field("range").Range();
      break;
    // The flag is read first and the rest is shared with the unflagged form, so a missing flag is
    // reported before a missing name.
    case OpKind::kAddFlaggedSymbolicDomain:
      op.flag = reader.Field("flag").Bool();
      [[fallthrough]];
    case OpKind::kAddSymbolicDomain:
      op.name = reader.Field("name").String();
      op.symbols = reader.Field("symbols").Strings();
      break;
    case OpKind::kAddContradiction: {
      Reader predicates = reader.Field("predicates");
      const Json& array = predicates.Array();
      for (size_t i = 0; i < array.size(); ++i) op.predicates.push_back(predicates.Element(i).Predicate());
      op.type = reader.Field("type").Type();
      op.firstText = reader.Field("firstText").String();
      op.secondText = reader.Field("secondText").String();
      break;
    }
    case OpKind::kClose:
      break;
  }
  return op;
}

// The normal form is written directly, without a JSON tree: a long list costs its text and no
// more. Compact, as nlohmann's dump() writes it (the tests compare the two).
void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The bytes must be unsigned: a negative char shifted right would give a negative index into the
  // digits. 0xAB gives 10 and 11, hence "ab".
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
}

// A JSON string of valid UTF-8: quotes, backslashes and control characters escaped.
void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          AppendHex(out, std::string_view(&c, 1));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// A text: a string when it is valid UTF-8, else {"bytes":"<hex>"}.
void AppendText(std::string& out, std::string_view text) {
  // The choice is made for each text on its own, so one list can mix plain strings and byte
  // objects. Reader::String accepts both.
  if (IsValidUtf8(text)) {
    AppendString(out, text);
    return;
  }
  out += "{\"bytes\":\"";
  AppendHex(out, text);
  out += "\"}";
}

void AppendTexts(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendText(out, texts[i]);
  }
  out.push_back(']');
}

void AppendRange(std::string& out, const IntRange& range) {
  out += "[" + std::to_string(range.lower) + "," + std::to_string(range.upper) + "]";
}

// The comma comes first, so a field must already stand before this one. The name is not escaped;
// callers pass plain literals.
void AppendField(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

// Empty lists are written as [] and not left out, because Reader::Predicate requires the field for
// numeric and symbolic kinds.
void AppendPredicate(std::string& out, const PredicateEntry& predicate) {
  out += "{\"kind\":";
  out += predicate.kind == PredicateKind::kNumeric    ? "\"numeric\""
         : predicate.kind == PredicateKind::kSymbolic ? "\"symbolic\""
                                                      : "\"plain\"";
  AppendField(out, "name");
  AppendText(out, predicate.name);
  if (predicate.kind == PredicateKind::kNumeric) {
    AppendField(out, "ranges");
    out.push_back('[');
    for (size_t i = 0; i < predicate.ranges.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendRange(out, predicate.ranges[i]);
    }
    out.push_back(']');
  } else if (predicate.kind == PredicateKind::kSymbolic) {
    AppendField(out, "symbols");
    AppendTexts(out, predicate.symbols);
  }
  out.push_back('}');
}

// What follows an addContradiction's predicate list: type, texts and the closing brace.
void AppendContradictionEnd(std::string& out, int32_t type, std::string_view firstText, std::string_view secondText) {
  out.push_back(']');
  AppendField(out, "type");
  if (type >= 0 && static_cast<size_t>(type) < kTypeNames.size()) {
    out.push_back('"');
    out += kTypeNames[static_cast<size_t>(type)];
    out.push_back('"');
  } else {
    out += std::to_string(type);
  }
  AppendField(out, "firstText");
  AppendText(out, firstText);
  AppendField(out, "secondText");
  AppendText(out, secondText);
  out.push_back('}');
}

// Shared by AppendOperation and ContradictionText, so that a contradiction built in pieces has the
// same bytes as one formatted whole.
constexpr std::string_view kContradictionStart = "{\"op\":\"addContradiction\",\"predicates\":[";

void AppendOperation(std::string& out, const Operation& op) {
  if (op.op == OpKind::kAddContradiction) {
    out += kContradictionStart;
    for (size_t i = 0; i < op.predicates.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendPredicate(out, op.predicates[i]);
    }
    AppendContradictionEnd(out, op.type, op.firstText, op.secondText);
    return;
  }
  // The opening field is written without AppendField, which would put a comma after the brace. A
  // close has nothing more and comes out as {"op":"close"}.
  out += "{\"op\":";
  AppendString(out, OpName(op.op));
  switch (op.op) {
    case OpKind::kAddNumericDomain:
      AppendField(out, "name");
      AppendText(out, op.name);
      AppendField(out, "range");
      AppendRange(out, op.range);
      break;
    case OpKind::kAddSymbolicDomain:
    case OpKind::kAddFlaggedSymbolicDomain:
      AppendField(out, "name");
      AppendText(out, op.name);
      AppendField(out, "symbols");
      AppendTexts(out, op.symbols);
      if (op.op == OpKind::kAddFlaggedSymbolicDomain) {
        AppendField(out, "flag");
        out += op.flag ? "true" : "false";
      }
      break;
    case OpKind::kAddContradiction:
    case OpKind::kClose:
      break;
  }
  out.push_back('}');
}

}  // namespace

std::string_view OpName(OpKind op) {
  for (const OpInfo& info : Ops()) {
    if (info.kind == op) return info.name;
  }
  return "?";
}

namespace {

// A first pass over the text that refuses what the parser would accept silently: duplicate fields
// (it keeps one of them) and deep nesting. A pass of its own keeps the parse linear; the parser's
// callback form takes quadratic time on long arrays. It knows where it is, for the messages.
class StructureCheck final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Enter(false); }
  bool key(string_t& key) override {
    Level& object = levels_.back();
    // insert tells by its second value whether the name was new to this object. The exception
    // leaves through sax_parse, so no tree is built for such a document.
    if (!object.keys.insert(key).second) throw SessionError(Path() + ": duplicate field " + Json(key).dump());
    // Kept for Path, which names the field that a nested object or array sits in.
    object.key = key;
    return true;
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(true); }
  bool end_array() override { return Leave(); }
  // The parse proper reports the error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // An object or array being read: where in it the reader is.
  struct Level {
    bool array = false;
    size_t elements = 0;         // arrays: values begun so far
    std::string key;             // objects: the field being read
    std::set<std::string> keys;  // objects: the fields so far
  };

  // Called at the start of a value, so inside an array `elements` is one more than the index of
  // the value being read. Values of object fields need no count, since key has noted the name.
  bool Value() {
    if (!levels_.empty() && levels_.back().array) ++levels_.back().elements;
    return true;
  }
  bool Enter(bool array) {
    // The new object or array is itself a value of its parent and must be counted there before its
    // own level is pushed.
    Value();
    // Checked before the push, so 32 open levels are accepted and the 33rd is refused.
    if (levels_.size() >= static_cast<size_t>(kMaxDepth)) {
      throw SessionError("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    levels_.push_back(Level{array, 0, {}, {}});
    return true;
  }
  bool Leave() {
    levels_.pop_back();
    return true;
  }
  // The path of the innermost object or array, as the reader names values: session.operations[2].
  std::string Path() const {
    std::string path = "session";
    // The last level is left out because it is the object or array being named; those before it
    // say how to reach it. For the third operation the root holds the key "operations" and the
    // array has begun 3 elements, which gives session.operations[2].
    for (size_t i = 0; i + 1 < levels_.size(); ++i) {
      path += levels_[i].array ? "[" + std::to_string(levels_[i].elements - 1) + "]" : "." + levels_[i].key;
    }
    return path;
  }

  std::vector<Level> levels_;
};

// Where each document of a session file starts and ends: a document is an object or array, found
// by its brackets outside strings; anything else runs to the end of the text (the parse then says
// what is wrong with it). Linear, and without recursion however deep the brackets go.
struct DocumentSpan {
  size_t begin = 0;
  size_t end = 0;
  size_t line = 1;    // of begin, from 1
  size_t column = 1;  // of begin, in bytes from 1
};

std::vector<DocumentSpan> Documents(std::string_view text) {
  std::vector<DocumentSpan> documents;
  size_t line = 1;
  size_t lineStart = 0;
  size_t at = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (true) {
    for (; at < text.size() && isSpace(text[at]); ++at) {
      if (text[at] == '\n') {
        ++line;
        lineStart = at + 1;
      }
    }
    if (at == text.size()) return documents;
    // The end starts as the end of the text and is moved back only when the closing bracket is
    // found, so an unclosed document takes in what follows it.
    DocumentSpan document{at, text.size(), line, at - lineStart + 1};
    if (text[at] == '{' || text[at] == '[') {
      size_t depth = 0;
      bool inString = false;
      for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\n') {
          ++line;
          lineStart = at + 1;
        }
        if (inString) {
          if (c == '\\') {
            ++at;  // an escaped character never ends the string (nor a line: JSON strings hold none)
          } else if (c == '"') {
            inString = false;
          }
        } else if (c == '"') {
          inString = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          document.end = ++at;
          break;
        }
      }
    }
    documents.push_back(document);
    // Besides ending the loop, this return keeps `at` from being used after unclosed text, where
    // skipping an escaped character may have moved it past the end.
    if (document.end == text.size()) return documents;
    at = document.end;
  }
}

// A message about one document of several, placed in the file: the parser's line and column are
// moved to the file's, and other messages name the line the document starts on.
std::string PlacedInFile(const std::string& message, const DocumentSpan& document) {
  static const std::string marker = "at line ";
  const size_t at = message.find(marker);
  const size_t comma = at == std::string::npos ? at : message.find(", column ", at);
  if (at != std::string::npos && comma != std::string::npos) {
    const size_t lineInDocument = std::stoul(message.substr(at + marker.size(), comma - at - marker.size()));
    const size_t columnStart = comma + 9;
    size_t columnEnd = columnStart;
    while (columnEnd < message.size() && std::isdigit(static_cast<unsigned char>(message[columnEnd]))) ++columnEnd;
    if (columnEnd > columnStart) {
      size_t column = std::stoul(message.substr(columnStart, columnEnd - columnStart));
      // Only the document's first line can have other text before it in the file; later lines
      // start where the file's lines do, so their columns stay.
      if (lineInDocument == 1) column += document.column - 1;
      return message.substr(0, at) + marker + std::to_string(document.line + lineInDocument - 1) + ", column " +
             std::to_string(column) + message.substr(columnEnd);
    }
  }
  return "line " + std::to_string(document.line) + ": " + message;
}

}  // namespace

std::vector<Session> ParseSessions(std::string_view text) {
  const std::vector<DocumentSpan> documents = Documents(text);
  // A single document is parsed with the whole text around it, so the parser's positions are
  // already the file's. Empty text goes this way too and gets the parser's error.
  if (documents.size() <= 1) return {ParseSession(text)};
  std::vector<Session> sessions;
  for (const DocumentSpan& document : documents) {
    try {
      sessions.push_back(ParseSession(text.substr(document.begin, document.end - document.begin)));
    } catch (const SessionError& error) {
      throw SessionError(PlacedInFile(error.what(), document));
    }
  }
  return sessions;
}

// The text is read twice: the structure check refuses duplicates and deep nesting before a tree
// exists, then the parser builds the tree that the readers walk. An empty list of operations and a
// missing close are both accepted; Normalise adds the close.
Session ParseSession(std::string_view text) {
  StructureCheck check;
  Json document;
  try {
    // A text that is not JSON stops the check early, and the parse then says what is wrong.
    const bool wellFormed = Json::sax_parse(text.begin(), text.end(), &check);
    document = Json::parse(text.begin(), text.end());
    // Covers a text that the check stopped at but the parser took, so a document is not used
    // unless both accepted it.
    if (!wellFormed) throw SessionError("not JSON");
  } catch (const Json::parse_error& error) {
    std::string what = error.what();
    auto start = what.find("] ");  // drops the library's "[json.exception.parse_error.101] " prefix
    throw SessionError("not JSON: " + (start == std::string::npos ? what : what.substr(start + 2)));
  }

  Reader root(document, "session");
  root.OnlyFields({"operations"});
  Reader operations = root.Field("operations");
  const Json& array = operations.Array();
  Session session;
  for (size_t i = 0; i < array.size(); ++i) {
    Reader element = operations.Element(i);
    session.operations.push_back(ReadOperation(element));
    // The operation was read just above, so errors within it are reported before its position is.
    if (session.operations.back().op == OpKind::kClose && i + 1 != array.size()) {
      element.Fail("\"close\" must be the last operation");
    }
  }
  return session;
}

// Gives the same form as SessionText::Take, which joins texts made by FormatOperation. No close is
// added here.
std::string FormatSession(const Session& session) {
  std::string text = "{\"operations\":[";
  for (size_t i = 0; i < session.operations.size(); ++i) {
    if (i > 0) text.push_back(',');
    AppendOperation(text, session.operations[i]);
  }
  return text + "]}";
}

std::string FormatOperation(const Operation& op) {
  std::string text;
  AppendOperation(text, op);
  return text;
}

void ContradictionText::Add(const PredicateEntry& predicate) {
  // Empty text means that no predicate was added yet: the first call opens the operation, later
  // ones put a comma between predicates.
  text_ += text_.empty() ? kContradictionStart : ",";
  AppendPredicate(text_, predicate);
}

std::string ContradictionText::Finish(int32_t type, std::string_view firstText, std::string_view secondText) {
  // Without predicates nothing has opened the operation yet; the result then has an empty list,
  // "predicates":[].
  if (text_.empty()) text_ = kContradictionStart;
  AppendContradictionEnd(text_, type, firstText, secondText);
  std::string text = std::move(text_);
  // A moved-from string has no specified content, and Add and Finish tell a new operation by text_
  // being empty, so it is cleared for the next use.
  text_.clear();
  return text;
}

void SessionText::Append(std::string operation) {
  // A text built by appending may have spare capacity, which would stay allocated for as long as
  // the session is open.
  operation.shrink_to_fit();
  operations_.push_back(std::move(operation));
}

std::string SessionText::Take() {
  // The frame takes 15 characters before the operations and 2 after, and n operations need n - 1
  // commas: 16 plus one per operation in all. A lone {"op":"close"} gives 16 + 14 + 1 = 31, the
  // exact length, so the line is built without growing.
  size_t size = 16;
  for (const std::string& operation : operations_) size += operation.size() + 1;
  std::string line;
  line.reserve(size);
  line = "{\"operations\":[";
  for (size_t i = 0; i < operations_.size(); ++i) {
    if (i > 0) line.push_back(',');
    line += operations_[i];
  }
  line += "]}";
  Clear();
  return line;
}

// Swapping with an empty vector gives the memory back, where clear() would keep the vector's
// capacity.
void SessionText::Clear() { std::vector<std::string>().swap(operations_); }

// Works on its own copy and adds a close unless one is last, so applying it twice changes nothing
// more. A new Operation is a close by default.
Session Normalise(Session session) {
  if (session.operations.empty() || session.operations.back().op != OpKind::kClose) {
    session.operations.push_back(Operation{});
  }
  return session;
}

// Gives the number of operations Normalise would leave, without copying the session: an empty one
// counts 1, for the close.
size_t CallCount(const Session& session) {
  const bool closed = !session.operations.empty() && session.operations.back().op == OpKind::kClose;
  return session.operations.size() + (closed ? 0 : 1);
}

// The lead byte sets the length and, in four cases, a narrower range for the second byte. For E2
// 82 AC the length is 3, 82 and AC lie within 80 to BF, and the scan moves on by 3.
bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    unsigned lead = byte(i);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A character cut off by the end of the text is refused here, before its further bytes are
    // looked at.
    if (i + length > text.size()) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace chconfigi_tool
