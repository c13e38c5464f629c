/*
 * Checks the shared arithmetic rules of Duration, MonotonicTime and WallTime on their int64
 * microsecond values. Results saturate at the int64 limits, which act as the plus and minus
 * infinities, and an infinite operand wins. Combining opposite infinities, dividing by zero and
 * NaN input must trap instead of producing a value. Further cases cover millisecond and second
 * conversions, which map infinities to integer limits or double infinities, and the rounding of
 * SnappedToNextTick.
 */
#include "base/time/time.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The tests treat these internal values as the infinities that Max() and Min() stand for.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Duration Us(int64_t us) { return Duration::FromMicroseconds(us); }
MonotonicTime AtUs(int64_t us) { return MonotonicTime::FromInternalValue(us); }

// Each case is run through Duration, MonotonicTime and WallTime, so all three must keep the same
// saturation rules.
TEST(DurationTest, AdditionSaturatesAndInfinitiesWin) {
  struct Case {
    int64_t x;
    int64_t d;
    int64_t expected;
  } const cases[] = {
      {1, 2, 3},
      {kMax - 2, 1, kMax - 1},
      {kMax - 1, 1, kMax},  // Saturates onto +infinity.
      {kMax - 1, 5, kMax},
      {kMin + 1, -1, kMin},
      {kMin + 1, -7, kMin},
      {5, kMax, kMax},  // An infinite operand is the result...
      {-5, kMin, kMin},
      {kMax, kMax, kMax},  // ...also with an infinity of the same sign.
      {kMin, kMin, kMin},
      {kMax, -1, kMax - 1},  // A finite delta just saturates.
      {kMin, 1, kMin + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((Us(c.x) + Us(c.d)).InMicroseconds(), c.expected) << c.x << " + " << c.d;
    EXPECT_EQ((AtUs(c.x) + Us(c.d)).ToInternalValue(), c.expected) << c.x << " + " << c.d;
    EXPECT_EQ((WallTime::FromInternalValue(c.x) + Us(c.d)).ToInternalValue(), c.expected);
  }
}

TEST(DurationTest, SubtractionNegatesTheDelta) {
  EXPECT_EQ((Us(5) - Us(7)).InMicroseconds(), -2);
  // (kMin + 1) - 1 lands exactly on kMin, the negative infinity.
  EXPECT_EQ((Us(kMin + 1) - Us(1)).InMicroseconds(), kMin);
  EXPECT_EQ((Us(5) - Duration::Max()), Duration::Min());
  EXPECT_EQ((Us(5) - Duration::Min()), Duration::Max());
  // A finite point minus an infinite duration gives the point infinity.
  EXPECT_EQ((AtUs(10) - Duration::Max()), MonotonicTime::Min());
  EXPECT_EQ(-Duration::Max(), Duration::Min());
  EXPECT_EQ(-Duration::Min(), Duration::Max());
  EXPECT_EQ((-Us(3)).InMicroseconds(), -3);
}

TEST(DurationTest, OppositeInfinitiesTrap) {
  // Each expression adds infinities of opposite sign, for which no result is defined; subtracting
  // Max counts as adding Min.
  EXPECT_TRAP((void)(Duration::Max() + Duration::Min()));
  EXPECT_TRAP((void)(MonotonicTime::Max() + Duration::Min()));
  EXPECT_TRAP((void)(MonotonicTime::Min() + Duration::Max()));
  EXPECT_TRAP((void)(WallTime::Max() - Duration::Max()));
}

TEST(DurationTest, PointDifferenceSaturates) {
  EXPECT_EQ(AtUs(10) - AtUs(3), Us(7));
  // kMax - (-1) would be kMax + 1, which saturates to Duration::Max.
  EXPECT_EQ(AtUs(kMax) - AtUs(-1), Duration::Max());
  EXPECT_EQ(AtUs(kMin) - AtUs(1), Duration::Min());
  // -10 - kMax lies below kMin, so the difference saturates to Duration::Min.
  EXPECT_EQ(AtUs(-10) - AtUs(kMax), Duration::Min());
  // No special treatment of infinities: both ends equal gives 0.
  EXPECT_EQ(MonotonicTime::Max() - MonotonicTime::Max(), Duration());
}

// InMilliseconds truncates toward zero while InMillisecondsRoundedUp takes the ceiling: -1 µs
// gives 0 for both, 999 µs gives 0 and 1, and -1500 µs gives -1 for both.
TEST(DurationTest, MillisecondConversions) {
  struct Case {
    int64_t us;
    int64_t truncated;
    int64_t rounded_up;
    double as_double;
  } const cases[] = {
      {0, 0, 0, 0.0},
      {1, 0, 1, 0.001},
      {999, 0, 1, 0.999},
      {1000, 1, 1, 1.0},
      {1500, 1, 2, 1.5},
      {-1, 0, 0, -0.001},
      {-1500, -1, -1, -1.5},
      {-2000, -2, -2, -2.0},
      {kMax - 1, (kMax - 1) / 1000, (kMax - 1) / 1000 + 1, static_cast<double>(kMax - 1) / 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Us(c.us).InMilliseconds(), c.truncated) << c.us;
    EXPECT_EQ(Us(c.us).InMillisecondsRoundedUp(), c.rounded_up) << c.us;
    EXPECT_DOUBLE_EQ(Us(c.us).InMillisecondsF(), c.as_double) << c.us;
  }
}

TEST(DurationTest, InfinitiesConvertToLimits) {
  // Infinities convert to the integer limits or to double infinities instead of being divided.
  EXPECT_EQ(Duration::Max().InMilliseconds(), kMax);
  EXPECT_EQ(Duration::Max().InMillisecondsRoundedUp(), kMax);
  EXPECT_EQ(Duration::Max().InSeconds(), kMax);
  EXPECT_EQ(Duration::Max().InMillisecondsF(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Duration::Max().InSecondsF(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Duration::Min().InMilliseconds(), kMin);
  EXPECT_EQ(Duration::Min().InMillisecondsRoundedUp(), kMin);
  EXPECT_EQ(Duration::Min().InMillisecondsF(), -std::numeric_limits<double>::infinity());
}

TEST(DurationTest, ConstructionSaturates) {
  EXPECT_EQ(Duration::FromMilliseconds(3).InMicroseconds(), 3000);
  EXPECT_EQ(Duration::FromDays(1), Duration::FromHours(24));
  EXPECT_EQ(Duration::FromMinutes(2), Duration::FromSeconds(120));
  // kMax / 10 ms times 1000 overflows int64, so construction saturates.
  EXPECT_EQ(Duration::FromMilliseconds(kMax / 10), Duration::Max());
  EXPECT_EQ(Duration::FromDays(kMin / 2), Duration::Min());
  EXPECT_EQ(Duration::FromSecondsD(1.5), Duration::FromMilliseconds(1500));
  // -0.0019 ms is -1.9 µs, truncated toward zero to -1.
  EXPECT_EQ(Duration::FromMillisecondsD(-0.0019), Us(-1));  // Toward zero.
  EXPECT_EQ(Duration::FromSecondsD(1e300), Duration::Max());
  EXPECT_EQ(Duration::FromSecondsD(-std::numeric_limits<double>::infinity()), Duration::Min());
  // NaN has no saturated value, so it traps.
  EXPECT_TRAP(Duration::FromSecondsD(std::nan("")));
}

TEST(DurationTest, MultiplicationAndDivision) {
  EXPECT_EQ(Us(7) * 3, Us(21));
  EXPECT_EQ(3 * Us(7), Us(21));
  // kMax / 2 + 1 = 2^62, and doubling it gives 2^63, one past kMax.
  EXPECT_EQ(Us(kMax / 2 + 1) * 2, Duration::Max());
  EXPECT_EQ(Us(kMax / 2 + 1) * -2, Duration::Min());
  EXPECT_EQ(Duration::Max() * -1, Duration::Min());
  // Multiplying an infinity by zero gives zero, not an infinity.
  EXPECT_EQ(Duration::Max() * 0, Duration());
  EXPECT_EQ(Us(21) / 2, Us(10));
  // An infinity divided by a finite value stays infinite.
  EXPECT_EQ(Duration::Min() / 3, Duration::Min());
  // The remainder takes the sign of the dividend, as with C++ %.
  EXPECT_EQ(Us(-7) % Us(5), Us(-2));
  EXPECT_TRAP((void)(Us(1) / 0));
}

TEST(DurationTest, Predicates) {
  EXPECT_TRUE(Duration::Max().is_inf());
  EXPECT_TRUE(Duration::Min().is_inf());
  EXPECT_FALSE(Us(kMax - 1).is_inf());
  EXPECT_TRUE(Duration().is_zero());
  EXPECT_TRUE(MonotonicTime().is_null());
  EXPECT_TRUE(MonotonicTime::Max().is_max());
  EXPECT_LT(Duration::Min(), Us(kMin + 1));
  EXPECT_LT(AtUs(1), AtUs(2));
}

// The expected result is the smallest phase + k × interval that is not before t, for any integer
// k: 30 stays 30, a phase of 100 ms after t still gives 30, and with phase 3 both 20 and 23 give
// 23 while 24 gives 33.
TEST(MonotonicTimeTest, SnappedToNextTick) {
  const Duration ten_ms = Duration::FromMilliseconds(10);
  struct Case {
    int64_t t_ms;
    int64_t phase_ms;
    int64_t expected_ms;
  } const cases[] = {
      {25, 0, 30}, {30, 0, 30}, {25, 100, 30}, {31, 100, 40},
      {-5, 0, 0},  {20, 3, 23}, {24, 3, 33},   {23, 3, 23},
  };
  for (const Case& c : cases) {
    const MonotonicTime t = MonotonicTime() + Duration::FromMilliseconds(c.t_ms);
    const MonotonicTime phase = MonotonicTime() + Duration::FromMilliseconds(c.phase_ms);
    EXPECT_EQ(t.SnappedToNextTick(phase, ten_ms),
              MonotonicTime() + Duration::FromMilliseconds(c.expected_ms))
        << "t=" << c.t_ms << " phase=" << c.phase_ms;
  }
  // A zero interval leaves the offset whole.
  EXPECT_EQ(AtUs(5).SnappedToNextTick(AtUs(9), Duration()), AtUs(9));
}

}  // namespace
}  // namespace base
