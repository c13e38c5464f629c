#include "base/hash/hash.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// The pseudo-random bytes that CityHash's own test feeds to the hash; its
// expected values hash `length` bytes starting at offset length * length.
std::vector<uint8_t> MakeCityTestData(size_t size) {
  constexpr uint64_t k0 = 0xC3A5C85C97CB3127ULL;
  std::vector<uint8_t> data(size);
  uint64_t a = 9;
  uint64_t b = 777;
  for (size_t i = 0; i < size; ++i) {
    a += b;
    b += a;
    a = (a ^ (a >> 41)) * k0;
    b = (b ^ (b >> 41)) * k0 + i;
    data[i] = static_cast<uint8_t>(b >> 37);
  }
  return data;
}

TEST(HashBytesTest, EmptyInputIsK2) {
  EXPECT_EQ(HashBytes(nullptr, 0), 0x9AE16A3B2F90404FULL);
  EXPECT_EQ(HashBytes("x", 0), 0x9AE16A3B2F90404FULL);
}

TEST(HashBytesTest, MatchesReferenceValuesAcrossEveryLengthPath) {
  struct Case {
    size_t length;
    uint64_t expected;
  };
  // Lengths on both sides of each path boundary (16, 32, 64) and several
  // block counts of the long path, including a final block that overlaps.
  const Case kCases[] = {
      {0, 0x9AE16A3B2F90404FULL},   {1, 0x541150E87F415E96ULL},   {2, 0x0F3786A4B25827C1ULL},
      {3, 0xEF923A7A1AF78EABULL},   {4, 0x11DF592596F41D88ULL},   {5, 0x831F448BDC5600B3ULL},
      {7, 0x1B5A063FB4C7F9F1ULL},   {8, 0xA0F10149A0E538D6ULL},   {9, 0xFB8D9C70660B910BULL},
      {15, 0x44473E03BE306C88ULL},  {16, 0x03EAD5F21D344056ULL},  {17, 0x6ABBFDE37EE03B5BULL},
      {24, 0x36A097AA49519D97ULL},  {31, 0x55BDB0E71E3EDEBDULL},  {32, 0x0782FA1B08B475E7ULL},
      {33, 0xC5DC19B876D37A80ULL},  {48, 0x584F28543864844FULL},  {63, 0x12807833C463737CULL},
      {64, 0xE88419922B87176FULL},  {65, 0x105191E0EC8F7F60ULL},  {96, 0x930380A3741E862AULL},
      {127, 0xCBAA3CB8F64F54E0ULL}, {128, 0xB2E23E8116C2BA9FULL}, {129, 0x8AA77F52D7868EB9ULL},
      {192, 0x0D3A2EFEC0F047E9ULL}, {255, 0x915263C671B28809ULL}, {256, 0x2B67CDD38C307A5EULL},
      {299, 0x76A01CA05AE918B5ULL},
  };
  const std::vector<uint8_t> data = MakeCityTestData(300 * 300);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(HashBytes(data.data() + c.length * c.length, c.length), c.expected);
  }
}

TEST(HashBytesTest, ReadsOnlyTheGivenBytesAtAnyAlignment) {
  // The same bytes at different alignments, followed by different garbage,
  // hash the same.
  const std::vector<uint8_t> data = MakeCityTestData(512);
  for (size_t length : {3u, 12u, 20u, 40u, 100u, 200u}) {
    SCOPED_TRACE(length);
    const uint64_t expected = HashBytes(data.data(), length);
    for (size_t shift = 1; shift < 8; ++shift) {
      std::vector<uint8_t> copy(shift, 0xEE);
      copy.insert(copy.end(), data.begin(), data.begin() + length);
      copy.push_back(static_cast<uint8_t>(shift));
      EXPECT_EQ(HashBytes(copy.data() + shift, length), expected);
    }
  }
}

TEST(HashIntPairTest, WeighsEachHalfWithItsConstant) {
  EXPECT_EQ(HashIntPair(0, 0), 0u);
  EXPECT_EQ(HashIntPair(1, 0), 842304669u);
  EXPECT_EQ(HashIntPair(1ULL << 32, 0), 619063811u);
  EXPECT_EQ(HashIntPair(0, 1), 937041849u);
  EXPECT_EQ(HashIntPair(0, 1ULL << 32), 3309708029u);
  // The four products together exceed 2^64 and wrap.
  EXPECT_EQ(HashIntPair(~0ULL, ~0ULL), 0x543AF954ABC506AAULL);
}

}  // namespace
}  // namespace base
