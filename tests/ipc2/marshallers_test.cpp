// SPDX-License-Identifier: MIT
#include "ipc2/marshallers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc2/error.h"

namespace ipc2 = zyk::proglibs::ipc2;
using Bytes = std::vector<uint8_t>;
using ::testing::HasSubstr;

namespace {

// Copies out the bytes encoded so far, Size() of them and not the capacity, so a write that stops
// early shows up as a shorter vector. The tests use it together with StreamOf: one direction
// encodes and compares with bytes written out by hand, the other decodes those same bytes. An
// encoder and a decoder that are wrong in the same way therefore cannot hide each other.
Bytes Written(const ipc2::ByteStream& stream) { return Bytes(stream.Data(), stream.Data() + stream.Size()); }

// Gives a stream that is ready to be read from its first byte. Callers pass temporaries that are
// gone before the decoding starts, so the tests rely on the stream keeping its own copy.
std::shared_ptr<ipc2::ByteStream> StreamOf(const Bytes& bytes) {
  return std::make_shared<ipc2::ByteStream>(bytes.data(), static_cast<int32_t>(bytes.size()));
}

}  // namespace

TEST(IntMarshaller, EncodesFourBytesLeastSignificantFirst) {
  // 0x12345678 shows the order, as each of its bytes differs: 0x78 goes first and 0x12 last.
  // INT32_MIN and INT32_MAX differ from -1 and 0 in ways that show the sign bit travelling in the
  // last byte.
  const struct {
    int32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {1, {1, 0, 0, 0}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {INT32_MIN, {0, 0, 0, 0x80}},
      {INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The stream has exactly SizeOf bytes, so a size that is too small makes Encode throw.
    auto stream = std::make_shared<ipc2::ByteStream>(ipc2::IntMarshaller::SizeOf(c.value));
    ipc2::IntMarshaller::Encode(stream, c.value, nullptr);
    EXPECT_EQ(Written(*stream), c.bytes);
    // The same bytes as the raw integer on this little-endian target.
    int32_t raw = 0;
    std::memcpy(&raw, stream->Data(), 4);
    EXPECT_EQ(raw, c.value);
    EXPECT_EQ(ipc2::IntMarshaller::Decode(StreamOf(c.bytes), nullptr), c.value);
  }
  // Three bytes are one short of an int: the decoder throws and does not make a value of what is
  // there.
  EXPECT_THROW(ipc2::IntMarshaller::Decode(StreamOf({1, 2, 3}), nullptr), ipc2::StreamError);
}

TEST(BoolMarshaller, EncodesZeroOrOneAndDecodesAnyNonZeroAsTrue) {
  for (bool value : {false, true}) {
    auto stream = std::make_shared<ipc2::ByteStream>(ipc2::BoolMarshaller::SizeOf(value));
    ipc2::BoolMarshaller::Encode(stream, value, nullptr);
    // The braces make a vector of one element; parentheses would make a vector of that length.
    EXPECT_EQ(Written(*stream), Bytes{static_cast<uint8_t>(value ? 1 : 0)});
  }
  // 2 and 0x80 have their lowest bit clear, so a decoder that looked at that bit alone would fail
  // here.
  const struct {
    uint8_t byte;
    bool value;
  } cases[] = {{0, false}, {1, true}, {2, true}, {0x80, true}, {0xFF, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(ipc2::BoolMarshaller::Decode(StreamOf({c.byte}), nullptr), c.value);
  }
  // No byte at all is an error, not false.
  EXPECT_THROW(ipc2::BoolMarshaller::Decode(StreamOf({}), nullptr), ipc2::StreamError);
}

TEST(ByteMarshaller, EncodesOneByte) {
  for (uint8_t value : {uint8_t{0}, uint8_t{7}, uint8_t{255}}) {
    auto stream = std::make_shared<ipc2::ByteStream>(ipc2::ByteMarshaller::SizeOf(value));
    ipc2::ByteMarshaller::Encode(stream, value, nullptr);
    EXPECT_EQ(Written(*stream), Bytes{value});
    EXPECT_EQ(ipc2::ByteMarshaller::Decode(StreamOf({value}), nullptr), value);
  }
}

TEST(StringMarshaller, EncodesLengthThenBytesWithoutTerminator) {
  // The length counts bytes, not characters: the last case is one character in UTF-8 and has
  // length 2. The case with a zero inside needs its explicit 3, because a string built from the
  // literal alone would end at the zero.
  const struct {
    std::string value;
    Bytes bytes;
  } cases[] = {
      {"", {0, 0, 0, 0}},
      {"a", {1, 0, 0, 0, 'a'}},
      {std::string("x\0y", 3), {3, 0, 0, 0, 'x', 0, 'y'}},
      {"\xC3\xA4", {2, 0, 0, 0, 0xC3, 0xA4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ipc2::StringMarshaller::SizeOf(c.value), static_cast<int32_t>(c.bytes.size()));
    auto stream = std::make_shared<ipc2::ByteStream>(ipc2::StringMarshaller::SizeOf(c.value));
    ipc2::StringMarshaller::Encode(stream, c.value, nullptr);
    EXPECT_EQ(Written(*stream), c.bytes);
    auto in = StreamOf(c.bytes);
    EXPECT_EQ(ipc2::StringMarshaller::Decode(in, nullptr), c.value);
    // Nothing may be left over, or the next value in a request would be read from the wrong place.
    EXPECT_EQ(in->Remaining(), 0);
  }
}

// Decoding into a string that held another value gives what Decode gives, and keeps no buffer far
// larger than the new value needs: such a string may be kept for the next request, and must not hold
// on to the longest value any earlier one brought.
TEST(StringMarshaller, DecodeIntoGivesWhatDecodeGivesWithABufferToMatch) {
  // The sizes lie on both sides of 15, the number of characters that common std::string
  // implementations keep without a heap buffer, and each is decoded over each of the others.
  const std::vector<std::string> values = {
      "", "a", std::string(15, 'b'), std::string(16, 'c'), std::string(40, 'd'), std::string(100000, 'e')};
  for (const std::string& before : values) {
    for (const std::string& value : values) {
      SCOPED_TRACE(std::to_string(before.size()) + " bytes before, " + std::to_string(value.size()) + " now");
      // One byte more than the string needs, for the mark written behind it: a decoder that reads
      // too far or too little leaves something other than 1 remaining.
      auto stream = std::make_shared<ipc2::ByteStream>(ipc2::StringMarshaller::SizeOf(value) + 1);
      ipc2::StringMarshaller::Encode(stream, value, nullptr);
      stream->Write("!", 1);
      std::string target = before;
      ipc2::StringMarshaller::DecodeInto(stream, target, nullptr);
      EXPECT_EQ(target, value);
      EXPECT_EQ(stream->Remaining(), 1);
      // After 100000 bytes, a new value of 40 may keep a capacity of at most 2 * 40 + 15 = 95, and
      // an empty one at most 15.
      EXPECT_LE(target.capacity(), 2 * value.size() + 15);
    }
  }
}

TEST(StringMarshaller, RejectsHostileLengthsBeforeAllocating) {
  // The length must be compared with the bytes left without adding it to a position first: 4 +
  // 0x7FFFFFFF no longer fits an int32_t. A negative length has to be refused as such, as it would
  // pass a plain "not more than what is left".
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"length past the end", {5, 0, 0, 0, 'a', 'b'}},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"largest length", {0xFF, 0xFF, 0xFF, 0x7F}},
      {"truncated length", {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(ipc2::StringMarshaller::Decode(StreamOf(c.bytes), nullptr), ipc2::StreamError);
  }
}

TEST(StringMarshaller, StringThatDoesNotFitLeavesTheStreamUnchanged) {
  // "abc" needs 4 + 3 = 7 bytes. The length alone would fit the six, so the whole size has to be
  // checked before the first byte is written.
  auto stream = std::make_shared<ipc2::ByteStream>(6);
  EXPECT_THROW(ipc2::StringMarshaller::Encode(stream, "abc", nullptr), ipc2::StreamError);
  EXPECT_EQ(stream->Size(), 0);
}

// The inline decoders throw their errors out of line; the messages still carry the numbers.
TEST(StringMarshaller, RefusalsNameTheLengthAndTheBytesLeft) {
  // The bytes left are counted after the length has been read: 6 - 4 = 2 and 5 - 4 = 1. In the
  // last case the length itself cannot be read, so both of its bytes are still left.
  const struct {
    const char* name;
    Bytes bytes;
    std::vector<const char*> texts;
  } cases[] = {
      {"length past the end", {5, 0, 0, 0, 'a', 'b'}, {"string length 5", "the 2 bytes left"}},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, {"string length -1", "the 1 bytes left"}},
      {"truncated length", {1, 0}, {"read of 4 bytes", "2 bytes left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = StreamOf(c.bytes);
    try {
      ipc2::StringMarshaller::Decode(in, nullptr);
      FAIL() << "must throw";
    } catch (const ipc2::StreamError& e) {
      for (const char* text : c.texts) EXPECT_THAT(e.what(), HasSubstr(text));
    }
  }
  auto out = std::make_shared<ipc2::ByteStream>(6);
  ipc2::IntMarshaller::Encode(out, 7, nullptr);
  try {
    ipc2::StringMarshaller::Encode(out, "", nullptr);  // even an empty string has four length bytes
    FAIL() << "four bytes of length do not fit the two free";
  } catch (const ipc2::StreamError& e) {
    EXPECT_THAT(e.what(), HasSubstr("string of 0 bytes overflows the stream: 2 bytes free"));
  }
  // Only the int is in the stream; the refused string added nothing.
  EXPECT_EQ(out->Size(), 4);
}

TEST(IntMarshaller, DecodesAtEveryPositionAndRefusesTheLastPartialInt) {
  // Ten bytes are two whole ints and two bytes over. The failed third read must not move the
  // position, hence 2 remaining.
  auto in = StreamOf({1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 9, 9});
  EXPECT_EQ(ipc2::IntMarshaller::Decode(in, nullptr), 1);
  EXPECT_EQ(ipc2::IntMarshaller::Decode(in, nullptr), -2);
  EXPECT_THROW(ipc2::IntMarshaller::Decode(in, nullptr), ipc2::StreamError);
  EXPECT_EQ(in->Remaining(), 2);
  auto out = std::make_shared<ipc2::ByteStream>(6);
  ipc2::IntMarshaller::Encode(out, -2, nullptr);
  // Four of the six bytes are taken, so this int does not fit, and no part of it may be written.
  EXPECT_THROW(ipc2::IntMarshaller::Encode(out, 3, nullptr), ipc2::StreamError);
  EXPECT_EQ(Written(*out), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
}
