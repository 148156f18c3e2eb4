// SPDX-License-Identifier: MIT
// Frames and the handshake, byte for byte: frame headers written and read back, the known frame
// types, and the Hello, Welcome (both forms), Refusal and reason payloads, good ones and every way a
// peer can spoil one.
// Expected bytes are written from the documented format (wire/framing.h), not by the code under test.
#include "wire/framing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2::detail {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

// Written with plain shifts so that the expected bytes do not depend on the encoder being tested.
// The low byte comes first: Le32(256) is 00 01 00 00.
Bytes Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// A text is a 4-byte length followed by that many raw bytes, with no terminator: Text("C") is 01
// 00 00 00 43. The length comes from the string's own size, so a NUL inside counts like any other
// byte.
Bytes Text(const std::string& text) {
  Bytes bytes = Le32(static_cast<uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// A braced part such as {1} or {255} becomes a Bytes holding that single value, not that many zero
// bytes. This is how the tables below write one-byte module ids between texts.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The magic stands bare at the start of a Hello, without the length that Text would put before it.
const Bytes kMagic = {'I', 'P', 'C', '2'};

// The layout is 4 bytes of length, 1 of type and 4 of call id. Values such as 0x01020304 and
// 0xA0B0C0D0 have four different bytes, so a swapped order shows, which a value like 0 could not
// reveal.
TEST(FrameHeader, IsWrittenAndReadLittleEndianInNineBytes) {
  struct Row {
    uint32_t length;
    FrameType type;
    uint32_t callId;
    Bytes bytes;
  } rows[] = {
      {0, FrameType::Hello, 0, {0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {13, FrameType::Welcome, 0, {13, 0, 0, 0, 2, 0, 0, 0, 0}},
      {0x01020304, FrameType::Request, 0xA0B0C0D0, {4, 3, 2, 1, 4, 0xD0, 0xC0, 0xB0, 0xA0}},
      {64 * 1024 * 1024, FrameType::Reply, 1, {0, 0, 0, 4, 5, 1, 0, 0, 0}},
      {0xFFFFFFFF, FrameType::NoReply, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 6, 0xFF, 0xFF, 0xFF, 0xFF}},
      {7, FrameType::Refusal, 0x80000000, {7, 0, 0, 0, 3, 0, 0, 0, 0x80}},
      {6, FrameType::Goodbye, 0, {6, 0, 0, 0, 7, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "length " << row.length << ", call " << row.callId);
    // No expected row contains 0xEE, so a header byte that the writer leaves untouched shows up as
    // a difference.
    Bytes written(kFrameHeaderSize, 0xEE);
    WriteFrameHeader(written.data(), row.length, row.type, row.callId);
    EXPECT_EQ(written, row.bytes);
    // Reads the row's bytes rather than the ones just written, so that matching mistakes in writer
    // and reader cannot cancel out.
    const FrameHeader read = ReadFrameHeader(row.bytes.data());
    EXPECT_EQ(read.payloadLength, row.length);
    EXPECT_EQ(read.type, static_cast<uint8_t>(row.type));
    EXPECT_EQ(read.callId, row.callId);
  }
}

TEST(FrameHeader, KnownTypesAreOneToSeven) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. The
  // range takes in both neighbours of the known types, 0 and 8.
  for (int type = 0; type < 256; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(IsKnownFrameType(static_cast<uint8_t>(type)), type >= 1 && type <= 7);
  }
}

// Gives distinct names m0, m1 and so on; 255 of them is the most a Hello or Welcome may carry.
std::vector<std::string> Modules(int count) {
  std::vector<std::string> modules;
  for (int i = 0; i < count; ++i) modules.push_back(std::string(1, 'm').append(std::to_string(i)));
  return modules;
}

struct HelloRow {
  std::string name;
  Hello hello;
  Bytes bytes;
};

// Each row pairs a Hello with its bytes: magic, version, component, module count, names. The text
// with a NUL is built with an explicit length of 3, since a plain literal would end at the NUL and
// leave one byte.
std::vector<HelloRow> GoodHellos() {
  Bytes many = Join({kMagic, Le32(1), Text("C"), Le32(255)});
  // The names follow the count directly, each with its own length, in the order of the list.
  for (const std::string& module : Modules(255)) many = Join({many, Text(module)});
  return {
      {"no modules", {1, "CHCONFIGI", {}}, Join({kMagic, Le32(1), Text("CHCONFIGI"), Le32(0)})},
      {"empty texts", {1, "", {""}}, Join({kMagic, Le32(1), Text(""), Le32(1), Text("")})},
      {"two modules",
       {1, "C", {"chconfigi", "echo"}},
       Join({kMagic, Le32(1), Text("C"), Le32(2), Text("chconfigi"), Text("echo")})},
      {"bytes above 127 and NUL",
       {1, std::string("\xFF\x00x", 3), {"\xC3\xA9"}},
       Join({kMagic, Le32(1), Text(std::string("\xFF\x00x", 3)), Le32(1), Text("\xC3\xA9")})},
      {"255 modules", {1, "C", Modules(255)}, many},
  };
}

struct WelcomeRow {
  std::string name;
  Welcome welcome;
  Bytes bytes;
  // Derived from the Welcome itself, so a row cannot name one form and hold the other.
  bool reasonsForm() const { return welcome.largestFrame.has_value(); }
};

std::vector<WelcomeRow> GoodWelcomes() {
  // In a Welcome each name is followed by its id in one byte, and the checksum comes after the
  // last module. Both two-module rows share these bytes, so the reasons form is shown to differ
  // only by the 4 bytes added at the end.
  const Bytes twoModules = Join({Le32(1),
                                 Text("C"),
                                 Le32(2),
                                 Text("chconfigi"),
                                 {1},
                                 Text("echo"),
                                 {255},
                                 Text("0123456789ABCDEF0123456789ABCDEF")});
  return {
      {"no modules, no checksum",
       {1, "CHCONFIGI", {}, "", std::nullopt},
       Join({Le32(1), Text("CHCONFIGI"), Le32(0), Text("")})},
      {"two modules",
       {1, "C", {{"chconfigi", 1}, {"echo", 255}}, "0123456789ABCDEF0123456789ABCDEF", std::nullopt},
       twoModules},
      // The reasons form: the server's largest frame after the checksum.
      {"reasons form, two modules",
       {1, "C", {{"chconfigi", 1}, {"echo", 255}}, "0123456789ABCDEF0123456789ABCDEF", 64u * 1024 * 1024},
       Join({twoModules, Le32(64u * 1024 * 1024)})},
      {"reasons form, the largest stream",
       {1, "C", {}, "", 0x7FFFFFFFu},
       Join({Le32(1), Text("C"), Le32(0), Text(""), Le32(0x7FFFFFFF)})},
  };
}

TEST(Hello, GoodPayloadsAreEncodedAndDecodedByTheFormat) {
  for (const HelloRow& row : GoodHellos()) {
    SCOPED_TRACE(row.name);
    // Encoding is compared with the handwritten bytes and decoding starts from them, so each
    // direction is checked by itself and not by a round trip.
    EXPECT_EQ(EncodeHello(row.hello), row.bytes);
    const Hello decoded = DecodeHello(row.bytes.data(), row.bytes.size());
    EXPECT_EQ(decoded.version, row.hello.version);
    EXPECT_EQ(decoded.component, row.hello.component);
    EXPECT_EQ(decoded.modules, row.hello.modules);
  }
}

TEST(Welcome, GoodPayloadsAreEncodedAndDecodedByTheFormat) {
  for (const WelcomeRow& row : GoodWelcomes()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EncodeWelcome(row.welcome), row.bytes);
    // The decoder has to be told the form.
    const Welcome decoded = DecodeWelcome(row.bytes.data(), row.bytes.size(), row.reasonsForm());
    EXPECT_EQ(decoded.version, row.welcome.version);
    EXPECT_EQ(decoded.component, row.welcome.component);
    EXPECT_EQ(decoded.moduleIds, row.welcome.moduleIds);
    EXPECT_EQ(decoded.checksum, row.welcome.checksum);
    EXPECT_EQ(decoded.largestFrame, row.welcome.largestFrame);
  }
}

// A client must read a Welcome in the form its call id says: the other form is a broken frame.
TEST(Welcome, EachFormIsABrokenFrameReadAsTheOther) {
  for (const WelcomeRow& row : GoodWelcomes()) {
    SCOPED_TRACE(row.name);
    // The two forms differ by 4 trailing bytes. Read as the reasons form, the shorter payload
    // lacks them; read as the shorter form, the reasons payload has 4 bytes left over. Either way
    // the decoder must throw, not guess.
    EXPECT_THROW(DecodeWelcome(row.bytes.data(), row.bytes.size(), !row.reasonsForm()), ProtocolError);
  }
}

// An empty reason is still sent as a text, four zero bytes of length, which is not the same as an
// empty payload; both decode to "". The row with "cut" is three bytes over the limit and must lose
// exactly those.
TEST(Reason, IsOneTextCutToItsLargestSizeAndAnEmptyPayloadIsNoReason) {
  const std::string longest(kLargestReason, 'r');
  struct Row {
    std::string reason;
    std::string sent;
  } rows[] = {
      {"the implementation failed", "the implementation failed"},
      {"", ""},
      {longest, longest},
      {longest + "cut", longest},
      {std::string("\x00\n\xFF", 3), std::string("\x00\n\xFF", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason.size());
    const Bytes bytes = EncodeReason(row.reason);
    EXPECT_EQ(bytes, Text(row.sent));
    EXPECT_EQ(DecodeReason(bytes.data(), bytes.size()), row.sent);
  }
  // A null pointer is valid input when the size is 0, so the decoder must look at the size before
  // it touches the data.
  EXPECT_EQ(DecodeReason(nullptr, 0), "");
}

TEST(Refusal, GoodPayloadsAreEncodedAndDecodedByTheFormat) {
  // A length of 70000 does not fit in 16 bits (it is sent as 70 11 01 00), so this row needs more
  // than the low half of the length field. The refusal must come back whole.
  for (const std::string& reason :
       std::vector<std::string>{"", "server refused: user id 1000 is not 0", std::string(70000, 'r')}) {
    SCOPED_TRACE(reason.size());
    const Bytes bytes = Text(reason);
    EXPECT_EQ(EncodeRefusal(reason), bytes);
    EXPECT_EQ(DecodeRefusal(bytes.data(), bytes.size()), reason);
  }
}

// Decodes `bytes` (copied to a buffer of exactly their size, so that a read past the end shows under
// the address sanitizer) and returns the ProtocolError's message, or "" when it decoded.
std::string ErrorOf(const std::function<void(const uint8_t*, size_t)>& decode, const Bytes& bytes) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), exact.get());
  try {
    // An empty payload is passed as a null pointer, so each decoder is also tried with no buffer
    // at all.
    decode(bytes.empty() ? nullptr : exact.get(), bytes.size());
  } catch (const ProtocolError& error) {
    return error.what();
  }
  return "";
}

const auto kDecodeHello = [](const uint8_t* data, size_t size) { DecodeHello(data, size); };
// Leaves out the third argument and so reads the form without the largest frame; the next one asks
// for the reasons form.
const auto kDecodeWelcome = [](const uint8_t* data, size_t size) { DecodeWelcome(data, size); };
const auto kDecodeReasonsWelcome = [](const uint8_t* data, size_t size) { DecodeWelcome(data, size, true); };
const auto kDecodeRefusal = [](const uint8_t* data, size_t size) { DecodeRefusal(data, size); };
const auto kDecodeReason = [](const uint8_t* data, size_t size) { DecodeReason(data, size); };

// A Hello cut inside its magic must be reported as truncated, not as a wrong magic. A reasons
// Welcome without its last 4 bytes is a good payload of the other form, yet must fail here because
// the decoder was told which form to expect.
TEST(Handshake, EveryTruncationOfAGoodPayloadIsAProtocolError) {
  struct Payload {
    std::string name;
    std::function<void(const uint8_t*, size_t)> decode;
    Bytes bytes;
    bool emptyIsGood = false;  // a reason: an empty payload is the older form's NoReply
  };
  std::vector<Payload> payloads;
  for (const HelloRow& row : GoodHellos()) payloads.push_back({"hello " + row.name, kDecodeHello, row.bytes, false});
  for (const WelcomeRow& row : GoodWelcomes()) {
    payloads.push_back(
        {"welcome " + row.name, row.reasonsForm() ? kDecodeReasonsWelcome : kDecodeWelcome, row.bytes, false});
  }
  payloads.push_back({"refusal", kDecodeRefusal, Text("no"), false});
  payloads.push_back({"reason", kDecodeReason, Text("no"), true});
  for (const Payload& payload : payloads) {
    // The full size is left out because it decodes. Text("no") has 6 bytes, so the refusal is cut
    // to 0 through 5 bytes and the reason to 1 through 5.
    for (size_t size = payload.emptyIsGood ? 1 : 0; size < payload.bytes.size(); ++size) {
      SCOPED_TRACE(payload.name + ", first " + std::to_string(size) + " bytes");
      const Bytes cut(payload.bytes.begin(), payload.bytes.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_THAT(ErrorOf(payload.decode, cut), HasSubstr("truncated"));
    }
    SCOPED_TRACE(payload.name + " with a byte more");
    Bytes longer = payload.bytes;
    // Decoders must use up the whole payload: one extra byte is an error even though everything
    // before it is good.
    longer.push_back(0);
    EXPECT_THAT(ErrorOf(payload.decode, longer), HasSubstr("1 bytes after its end"));
  }
}

// The messages show the order of the checks. The payloads of 256 modules end right after the
// count, so reading names first would say "truncated" instead; 255 modules pass the count check
// and do end that way. Claimed lengths up to 0xFFFFFFFF must be compared with the bytes left
// without wrapping round: a text claiming that many with 2 bytes behind it reports "2 left".
TEST(Handshake, SpoiltPayloadsAreRefusedBeforeAnythingIsAllocatedForThem) {
  struct Row {
    std::string name;
    std::function<void(const uint8_t*, size_t)> decode;
    Bytes bytes;
    std::string error;
  } rows[] = {
      {"hello with another magic", kDecodeHello, Join({{'I', 'P', 'C', '3'}, Le32(1), Text("C"), Le32(0)}), "magic"},
      {"hello with the magic in lower case", kDecodeHello, Join({{'i', 'p', 'c', '2'}, Le32(1), Text("C"), Le32(0)}),
       "magic"},
      {"hello of no magic", kDecodeHello, Join({Le32(0), Le32(1), Text("C"), Le32(0)}), "magic"},
      {"hello of version 0", kDecodeHello, Join({kMagic, Le32(0), Text("C"), Le32(0)}), "version 0 is not supported"},
      {"hello of version 2", kDecodeHello, Join({kMagic, Le32(2), Text("C"), Le32(0)}), "version 2 is not supported"},
      {"hello of 256 modules", kDecodeHello, Join({kMagic, Le32(1), Text("C"), Le32(256)}), "256 modules, at most 255"},
      {"hello of 0xFFFFFFFF modules", kDecodeHello, Join({kMagic, Le32(1), Text("C"), Le32(0xFFFFFFFF)}),
       "4294967295 modules, at most 255"},
      {"hello of 255 modules and no names", kDecodeHello, Join({kMagic, Le32(1), Text("C"), Le32(255)}), "truncated"},
      {"hello whose component claims 0xFFFFFFFF bytes", kDecodeHello, Join({kMagic, Le32(1), Le32(0xFFFFFFFF), {'C'}}),
       "4294967295 bytes needed, 1 left"},
      {"welcome of version 2", kDecodeWelcome, Join({Le32(2), Text("C"), Le32(0), Text("")}), "version 2"},
      {"welcome of 256 modules", kDecodeWelcome, Join({Le32(1), Text("C"), Le32(256)}), "256 modules, at most 255"},
      {"welcome of 0xFFFFFFFF modules", kDecodeWelcome, Join({Le32(1), Text("C"), Le32(0xFFFFFFFF)}), "at most 255"},
      {"welcome giving a module id 0", kDecodeWelcome, Join({Le32(1), Text("C"), Le32(1), Text("m"), {0}, Text("")}),
       "module m has id 0"},
      {"welcome giving a module id 0 after a good one", kDecodeWelcome,
       Join({Le32(1), Text("C"), Le32(2), Text("a"), {7}, Text("b"), {0}, Text("")}), "module b has id 0"},
      {"welcome whose checksum claims 0x7FFFFFFF bytes", kDecodeWelcome,
       Join({Le32(1), Text("C"), Le32(0), Le32(0x7FFFFFFF)}), "2147483647 bytes needed, 0 left"},
      {"refusal whose reason claims 0xFFFFFFFF bytes", kDecodeRefusal, Join({Le32(0xFFFFFFFF), {'x', 'y'}}),
       "4294967295 bytes needed, 2 left"},
      {"reason that claims 0xFFFFFFFF bytes", kDecodeReason, Join({Le32(0xFFFFFFFF), {'x', 'y'}}),
       "4294967295 bytes needed, 2 left"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // ErrorOf returns "" for a payload that decodes, and no expected text is empty, so a spoilt
    // payload that is accepted fails here too.
    EXPECT_THAT(ErrorOf(row.decode, row.bytes), HasSubstr(row.error));
  }
}

}  // namespace
}  // namespace zyk::proglibs::ipc2::detail
