#include <windows.h>

#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// 2021-06-01 12:34:56.789 UTC in microseconds since 1601.
constexpr int64_t kJune2021 = 13267024496LL * 1000000 + 789000;

TEST(WallTimeExplodedTest, UtcFieldsGiveTheExactTime) {
  WallTime time;
  ASSERT_TRUE(WallTime::FromExploded(false, {2021, 6, 2, 1, 12, 34, 56, 789}, &time));
  EXPECT_EQ(time.ToInternalValue(), kJune2021);
  ASSERT_TRUE(WallTime::FromExploded(false, {1601, 1, 0, 1, 0, 0, 0, 0}, &time));
  EXPECT_EQ(time.ToInternalValue(), 0);
}

TEST(WallTimeExplodedTest, LocalFieldsAreShiftedByTheTimeZone) {
  TIME_ZONE_INFORMATION zone;
  ASSERT_NE(::GetTimeZoneInformation(&zone), TIME_ZONE_ID_INVALID);
  SYSTEMTIME utc = {2021, 6, 2, 1, 12, 34, 56, 789};
  SYSTEMTIME local;
  ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  WallTime time;
  ASSERT_TRUE(
      WallTime::FromExploded(true,
                             {local.wYear, local.wMonth, local.wDayOfWeek, local.wDay, local.wHour,
                              local.wMinute, local.wSecond, local.wMilliseconds},
                             &time));
  EXPECT_EQ(time.ToInternalValue(), kJune2021);
}

TEST(WallTimeExplodedTest, BadFieldsGiveZeroAndFalse) {
  const WallTime::Exploded kBad[] = {
      {2021, 70000, 0, 1, 0, 0, 0, 0},  // Not a 16-bit field.
      {2021, 6, 0, 1, -1, 0, 0, 0},     // Negative, so as unsigned far too large.
      {2021, 13, 0, 1, 0, 0, 0, 0},     // The system refuses it.
      {2021, 2, 0, 30, 0, 0, 0, 0},    {2021, 6, 0, 1, 24, 0, 0, 0},
  };
  for (const WallTime::Exploded& exploded : kBad) {
    for (const bool is_local : {false, true}) {
      WallTime time = WallTime::FromInternalValue(5);
      EXPECT_FALSE(WallTime::FromExploded(is_local, exploded, &time)) << exploded.month;
      EXPECT_EQ(time.ToInternalValue(), 0);
    }
  }
}

}  // namespace
}  // namespace base
