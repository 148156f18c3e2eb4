// SPDX-License-Identifier: MIT
#include "ipc2/bytestream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "ipc2/error.h"

namespace ipc2 = zyk::proglibs::ipc2;
using ::testing::HasSubstr;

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
    stream.Read(5);
    FAIL() << "a read past the end must throw";
  } catch (const ipc2::StreamError& e) {
    EXPECT_THAT(e.what(), HasSubstr("5 bytes"));
    EXPECT_THAT(e.what(), HasSubstr("4 bytes left"));
  }
  // The failed read moved nothing.
  EXPECT_EQ(std::memcmp(stream.Read(4), "3456", 4), 0);
  EXPECT_EQ(stream.Remaining(), 0);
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
  stream.Reset(4);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.ReadPosition(), 0);
  EXPECT_EQ(stream.Capacity(), 4);
  stream.Write("wxyz", 4);
  EXPECT_THROW(stream.Write("!", 1), ipc2::StreamError);
  EXPECT_THROW(stream.Reset(9), ipc2::StreamError);
}
