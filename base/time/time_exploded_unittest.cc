/*
 * Checks WallTime's conversions between its internal microseconds since 1601 and calendar fields
 * or FILETIMEs, in UTC and in the local zone. Known fields go through FromExploded and are
 * compared with kJune2021. Fields that do not fit 16 bits, or that the system refuses, must give
 * false and a zero time. FILETIME ends map to null and max, and times are exploded back, including
 * out-of-range ones that must give all-zero fields. The local-zone tests build on the machine's
 * own zone, so they compare against the UTC instant rather than fixed local fields.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// 2021-06-01 12:34:56.789 UTC in microseconds since 1601.
constexpr int64_t kJune2021 = 13267024496LL * 1000000 + 789000;

TEST(WallTimeExplodedTest, UtcFieldsGiveTheExactTime) {
  WallTime time;
  // Fields run year, month, day_of_week, day_of_month, hour, minute, second, millisecond; 789 ms
  // matches the 789000 µs fraction of kJune2021.
  ASSERT_TRUE(WallTime::FromExploded(false, {2021, 6, 2, 1, 12, 34, 56, 789}, &time));
  EXPECT_EQ(time.ToInternalValue(), kJune2021);
  // The epoch itself gives internal value 0 even with day_of_week 0, though 1601-01-01 was a
  // Monday, so the conversion does not check the weekday.
  ASSERT_TRUE(WallTime::FromExploded(false, {1601, 1, 0, 1, 0, 0, 0, 0}, &time));
  EXPECT_EQ(time.ToInternalValue(), 0);
}

TEST(WallTimeExplodedTest, LocalFieldsAreShiftedByTheTimeZone) {
  TIME_ZONE_INFORMATION zone;
  // Conversions below pass nullptr, which means the current zone.
  ASSERT_NE(::GetTimeZoneInformation(&zone), TIME_ZONE_ID_INVALID);
  SYSTEMTIME utc = {2021, 6, 2, 1, 12, 34, 56, 789};
  SYSTEMTIME local;
  // Local fields are derived from the same UTC instant, so FromExploded(true) must undo the shift
  // exactly, whatever zone the machine is in.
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
  // Each entry must fail in both modes: 70000 and -1 (0xFFFFFFFF as unsigned) fail the 16-bit
  // check, while month 13, February 30 and hour 24 fit a WORD and are refused by the system
  // conversion.
  const WallTime::Exploded kBad[] = {
      {2021, 70000, 0, 1, 0, 0, 0, 0},  // Not a 16-bit field.
      {2021, 6, 0, 1, -1, 0, 0, 0},     // Negative, so as unsigned far too large.
      {2021, 13, 0, 1, 0, 0, 0, 0},     // The system refuses it.
      {2021, 2, 0, 30, 0, 0, 0, 0},    {2021, 6, 0, 1, 24, 0, 0, 0},
  };
  for (const WallTime::Exploded& exploded : kBad) {
    for (const bool is_local : {false, true}) {
      // A non-zero start value makes the zero check prove that a failed call still resets the
      // output.
      WallTime time = WallTime::FromInternalValue(5);
      EXPECT_FALSE(WallTime::FromExploded(is_local, exploded, &time)) << exploded.month;
      EXPECT_EQ(time.ToInternalValue(), 0);
    }
  }
}

TEST(WallTimeExplodedTest, FileTimesOfTheEndsAreNullAndInfinity) {
  EXPECT_TRUE(WallTime::FromFileTime(FILETIME{0, 0}).is_null());
  // All-ones ticks must give max rather than the finite ticks / 10.
  EXPECT_TRUE(WallTime::FromFileTime(FILETIME{0xFFFFFFFF, 0xFFFFFFFF}).is_max());
  // 1234567890123 ticks of 100 ns, cut to whole microseconds.
  const uint64_t ticks = 1234567890123ull;
  // FILETIME stores the count as low and high 32-bit halves.
  const FILETIME file_time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // 1234567890123 / 10 = 123456789012, dropping the trailing 3.
  EXPECT_EQ(WallTime::FromFileTime(file_time).ToInternalValue(), 123456789012);
}

// The fields in declaration order, for whole comparisons.
std::vector<int32_t> Fields(const WallTime::Exploded& e) {
  return {e.year, e.month, e.day_of_week, e.day_of_month, e.hour, e.minute, e.second,
          e.millisecond};
}

TEST(WallTimeExplodedTest, ExplodeGivesTheCalendarFields) {
  WallTime::Exploded fields;
  // A default WallTime has internal value 0, the 1601 epoch.
  WallTime().Explode(false, &fields);
  // 1601-01-01 was a Monday.
  EXPECT_EQ(Fields(fields), (std::vector<int32_t>{1601, 1, 1, 1, 0, 0, 0, 0}));
  WallTime::FromInternalValue(kJune2021).Explode(false, &fields);
  EXPECT_EQ(Fields(fields), (std::vector<int32_t>{2021, 6, 2, 1, 12, 34, 56, 789}));
}

TEST(WallTimeExplodedTest, LocalExplodeReadsBackThroughFromExploded) {
  WallTime::Exploded local;
  // kJune2021's fraction is whole milliseconds, so the round trip through millisecond fields loses
  // nothing.
  WallTime::FromInternalValue(kJune2021).Explode(true, &local);
  WallTime time;
  ASSERT_TRUE(WallTime::FromExploded(true, local, &time));
  EXPECT_EQ(time.ToInternalValue(), kJune2021);
}

TEST(WallTimeExplodedTest, TimesOutOfTheFileTimeRangeGiveZeroFields) {
  // 922337203685477581 × 10 exceeds INT64_MAX by 3, making it the smallest value Explode refuses.
  constexpr int64_t kFirstTooLarge = 922337203685477581;
  const int64_t kOutOfRange[] = {-1, kFirstTooLarge, WallTime::Max().ToInternalValue()};
  for (const int64_t us : kOutOfRange) {
    WallTime::Exploded fields;
    // The 0x55 fill ensures that zeros found afterwards were written by Explode.
    std::memset(&fields, 0x55, sizeof(fields));
    WallTime::FromInternalValue(us).Explode(false, &fields);
    EXPECT_EQ(Fields(fields), std::vector<int32_t>(8, 0)) << us;
  }
  // The largest time in range converts (the system may still refuse the year,
  // which gives zero fields too); it must not wrap to a negative count.
  WallTime::Exploded last;
  // (kFirstTooLarge - 1) × 10 = 9223372036854775800 still fits, about 29,000 years after 1601, so
  // any year produced lies past 30000.
  WallTime::FromInternalValue(kFirstTooLarge - 1).Explode(false, &last);
  EXPECT_TRUE(last.year == 0 || last.year >= 30000) << last.year;
}

}  // namespace
}  // namespace base
