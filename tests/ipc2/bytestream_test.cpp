// SPDX-License-Identifier: MIT
#include "ipc2/bytestream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ipc2/error.h"

namespace ipc2 = zyk::proglibs::ipc2;
using ::testing::HasSubstr;

// Checks a byte stream with a fixed capacity, whose writes append at the end while reads advance a
// separate position. The tests fill, drain and reset small streams, then ask for more than fits or
// remains and expect a StreamError. After several refusals they also compare sizes, positions and
// contents, because a refused call must leave the stream usable.
TEST(ByteStream, WritesUpToItsCapacityAndNeverGrows) {
  ipc2::ByteStream stream(5);
  stream.Write("abc", 3);
  stream.Write("de", 2);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_THROW(stream.Write("f", 1), ipc2::StreamError);
  EXPECT_THROW(stream.Extend(1), ipc2::StreamError);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Capacity(), 5);
  EXPECT_EQ(std::memcmp(stream.Data(), "abcde", 5), 0);
}

TEST(ByteStream, ReadsInOrderAndThrowsWithByteCountsWhenFewerRemain) {
  ipc2::ByteStream stream("123456", 6);
  EXPECT_EQ(std::memcmp(stream.Read(2), "12", 2), 0);
  EXPECT_EQ(stream.Remaining(), 4);
  try {
    // Two of the six bytes are consumed, so four remain and the message must give both numbers, 5
    // and 4.
    stream.Read(5);
    FAIL() << "a read past the end must throw";
  } catch (const ipc2::StreamError& e) {
    EXPECT_THAT(e.what(), HasSubstr("5 bytes"));
    EXPECT_THAT(e.what(), HasSubstr("4 bytes left"));
  }
  // The failed read moved nothing.
  EXPECT_EQ(std::memcmp(stream.Read(4), "3456", 4), 0);
  EXPECT_EQ(stream.Remaining(), 0);
  // Reading nothing at the very end is allowed and still yields a non-null pointer.
  EXPECT_NE(stream.Read(0), nullptr);
}

TEST(ByteStream, RejectsNegativeSizes) {
  EXPECT_THROW(ipc2::ByteStream(-1), ipc2::StreamError);
  ipc2::ByteStream stream(4);
  EXPECT_THROW(stream.Write("x", -1), ipc2::StreamError);
  EXPECT_THROW(stream.Read(-1), ipc2::StreamError);
}

TEST(ByteStream, ZeroCapacityStreamIsEmptyButUsable) {
  ipc2::ByteStream stream(0);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Remaining(), 0);
  EXPECT_THROW(stream.Read(1), ipc2::StreamError);
  EXPECT_THROW(stream.Write("x", 1), ipc2::StreamError);
}

TEST(ByteStream, ResetEmptiesForReuseWithinTheAllocatedCapacity) {
  ipc2::ByteStream stream(8);
  stream.Write("abcdefgh", 8);
  stream.Read(3);
  // Reset takes the new capacity: 4 of the 8 bytes allocated. Both the size and the read position
  // return to zero, so the next write starts afresh.
  stream.Reset(4);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.ReadPosition(), 0);
  EXPECT_EQ(stream.Capacity(), 4);
  stream.Write("wxyz", 4);
  EXPECT_THROW(stream.Write("!", 1), ipc2::StreamError);
  // The limit is the original allocation of 8 bytes, so 9 is refused.
  EXPECT_THROW(stream.Reset(9), ipc2::StreamError);
}

// Extend and Read are inline; their refusals are thrown out of line. Each refusal names the byte
// counts and leaves the stream as it was, at every position, not only at an empty stream.
TEST(ByteStream, RefusedExtendAndReadNameTheByteCountsAndMoveNothing) {
  const struct {
    const char* name;
    bool read;
    // The extreme values catch a bounds check done as a 32-bit sum: size 4 plus INT32_MAX would
    // overflow and could seem to fit.
    int32_t n;
    std::vector<const char*> texts;
  } cases[] = {
      {"write one past the capacity", false, 3, {"write of 3 bytes", "2 of 6 bytes free"}},
      {"write far past the capacity", false, INT32_MAX, {"write of 2147483647 bytes", "2 of 6 bytes free"}},
      {"negative write", false, -1, {"negative byte count -1"}},
      {"most negative write", false, INT32_MIN, {"negative byte count -2147483648"}},
      {"read one past the end", true, 3, {"read of 3 bytes", "2 bytes left"}},
      {"read far past the end", true, INT32_MAX, {"read of 2147483647 bytes", "2 bytes left"}},
      {"negative read", true, -1, {"negative byte count -1"}},
      {"most negative read", true, INT32_MIN, {"negative byte count -2147483648"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Six bytes of capacity, four written, two of them read: two free and two left.
    ipc2::ByteStream stream(6);
    stream.Write("abcd", 4);
    stream.Read(2);
    try {
      if (c.read) {
        stream.Read(c.n);
      } else {
        stream.Extend(c.n);
      }
      // FAIL returns from the whole test, so the remaining cases do not run after a call that
      // fails to throw.
      FAIL() << "must throw";
    } catch (const ipc2::StreamError& e) {
      for (const char* text : c.texts) EXPECT_THAT(e.what(), HasSubstr(text));
    }
    EXPECT_EQ(stream.Size(), 4);
    EXPECT_EQ(stream.ReadPosition(), 2);
    EXPECT_EQ(std::memcmp(stream.Read(2), "cd", 2), 0);
    // Extend returns the start of the newly added bytes for the caller to fill. It succeeds only
    // if the refused call used up none of the two free bytes.
    std::memcpy(stream.Extend(2), "ef", 2);
    EXPECT_EQ(std::memcmp(stream.Data(), "abcdef", 6), 0);
  }
}
