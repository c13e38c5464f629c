#include "base/random/fast_random.h"

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(FastRandomTest, FollowsXorshift128Plus) {
  FastRandom small(1, 2);
  EXPECT_EQ(small.Next(), 0x800045u);
  EXPECT_EQ(small.Next(), 0x2000104u);
  EXPECT_EQ(small.Next(), 0x4000020010C3u);
  EXPECT_EQ(small.Next(), 0xC00002103045u);

  FastRandom large(0x123456789ABCDEF0ULL, 0x0FEDCBA987654321ULL);
  EXPECT_EQ(large.Next(), 0x3182A02AA205CA0FULL);
  // The doubles of the next outputs 0x1C4F94976F957569 and 0x965E347CAA7A4A4B.
  EXPECT_DOUBLE_EQ(large.NextDouble(), 0.11058930108227627);
  EXPECT_DOUBLE_EQ(large.NextDouble(), 0.5873749546394517);
}

TEST(FastRandomTest, ChanceBounds) {
  FastRandom never(7, 11);
  FastRandom always(7, 11);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(never.Chance(0.0));
    EXPECT_TRUE(always.Chance(1.0));
  }
}

TEST(FastRandomTest, ChanceFollowsTheProbability) {
  FastRandom random(0x9E3779B97F4A7C15ULL, 0xBF58476D1CE4E5B9ULL);
  int hits = 0;
  for (int i = 0; i < 10000; ++i) hits += random.Chance(0.25) ? 1 : 0;
  // Fixed seeds make this exact; the bounds only say it is near a quarter.
  EXPECT_GT(hits, 2300);
  EXPECT_LT(hits, 2700);
}

}  // namespace
}  // namespace base
