/*
 * Checks the text form against fixed halves, and that two created tokens are non-zero and differ
 * in each half.
 */
#include "base/random/random_token.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(RandomTokenTest, ToStringIsHighThenLowInUpperCaseHex) {
  EXPECT_EQ(RandomToken(1, 0xAB).ToString(), "000000000000000100000000000000AB");
  EXPECT_EQ(RandomToken(0xFEDCBA9876543210ULL, ~0ULL).ToString(),
            "FEDCBA9876543210FFFFFFFFFFFFFFFF");
  // A default-constructed token has both halves zero, so the padding alone gives 32 zeros.
  EXPECT_EQ(RandomToken().ToString(), std::string(32, '0'));
}

TEST(RandomTokenTest, CreateGivesDistinctNonZeroTokens) {
  const RandomToken a = RandomToken::Create();
  const RandomToken b = RandomToken::Create();
  EXPECT_FALSE(a.is_zero());
  EXPECT_NE(a, b);
  // Both halves are filled, not just one.
  EXPECT_NE(a.high(), b.high());
  EXPECT_NE(a.low(), b.low());
}

}  // namespace
}  // namespace base
