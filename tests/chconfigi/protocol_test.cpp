// SPDX-License-Identifier: MIT
// The raw 4-byte int of the binding's protocol, byte for byte in both directions.
#include "chconfigiprotocol.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>

namespace chconfigi_test {
namespace {

namespace cc = zyk::iface::chconfigi;

struct RawIntCase {
  int32_t value;
  std::array<uint8_t, 4> bytes;  // least significant first
};

constexpr RawIntCase kRawIntCases[] = {
    {0, {0x00, 0x00, 0x00, 0x00}},    {1, {0x01, 0x00, 0x00, 0x00}},       {0x01020304, {0x04, 0x03, 0x02, 0x01}},
    {0x7F, {0x7F, 0x00, 0x00, 0x00}}, {0x80, {0x80, 0x00, 0x00, 0x00}},    {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
    {-2, {0xFE, 0xFF, 0xFF, 0xFF}},   {INT_MAX, {0xFF, 0xFF, 0xFF, 0x7F}}, {INT_MIN, {0x00, 0x00, 0x00, 0x80}},
};

TEST(RawInt, WritesAndReadsLittleEndianTwosComplement) {
  for (const RawIntCase& c : kRawIntCases) {
    SCOPED_TRACE(c.value);
    // Surrounded by guard bytes: exactly four bytes are written and read.
    std::array<uint8_t, 6> written{0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    cc::PutRawInt(written.data() + 1, c.value);
    EXPECT_EQ(written, (std::array<uint8_t, 6>{0xAA, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], 0xAA}));

    const std::array<uint8_t, 6> wire{0x55, c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], 0x55};
    EXPECT_EQ(cc::GetRawInt(wire.data() + 1), c.value);
  }
}

}  // namespace
}  // namespace chconfigi_test
