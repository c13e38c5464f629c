// Wall times to and from calendar fields (the time stamps of archive
// entries, the names of metrics files) and file times; carried only by the
// host programs.

#include <windows.h>

#include <cstdint>

#include "base/time/time.h"

namespace base {

// static
bool WallTime::FromExploded(bool is_local, const Exploded& exploded, WallTime* time) {
  *time = WallTime();
  // The output was already set to null, so every early return below leaves a zero time;
  // day_of_week is range-checked too, although the conversion does not use it.
  const int32_t fields[] = {exploded.year,         exploded.month,      exploded.day_of_week,
                            exploded.day_of_month, exploded.hour,       exploded.minute,
                            exploded.second,       exploded.millisecond};
  for (const int32_t field : fields) {
    // Casting to unsigned folds negatives into one comparison: -1 becomes 0xFFFFFFFF, which is at
    // least 0x10000, so the WORD casts below never truncate.
    if (static_cast<uint32_t>(field) >= 0x10000) return false;
  }
  SYSTEMTIME system_time;
  system_time.wYear = static_cast<WORD>(exploded.year);
  system_time.wMonth = static_cast<WORD>(exploded.month);
  system_time.wDayOfWeek = static_cast<WORD>(exploded.day_of_week);
  system_time.wDay = static_cast<WORD>(exploded.day_of_month);
  system_time.wHour = static_cast<WORD>(exploded.hour);
  system_time.wMinute = static_cast<WORD>(exploded.minute);
  system_time.wSecond = static_cast<WORD>(exploded.second);
  system_time.wMilliseconds = static_cast<WORD>(exploded.millisecond);
  // Local fields are first turned into UTC with the current zone; if that fails, the time stays
  // null.
  if (is_local) {
    SYSTEMTIME utc;
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &system_time, &utc)) return false;
    system_time = utc;
  }
  FILETIME file_time;
  // The system rejects impossible dates such as month 13 or February 30.
  if (!::SystemTimeToFileTime(&system_time, &file_time)) return false;
  // The two halves join into 100 ns ticks since 1601; dividing by 10 truncates to microseconds.
  const uint64_t ticks =
      (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  *time = FromInternalValue(static_cast<int64_t>(ticks / 10));
  return true;
}

// static
WallTime WallTime::FromFileTime(const FILETIME& file_time) {
  const uint64_t ticks =
      (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  // Only the two end values are special-cased; everything else is converted by plain division.
  if (ticks == 0) return WallTime();
  if (ticks == ~uint64_t{0}) return Max();
  // Even the largest remaining count, divided by 10, is about 1.84e18, so the signed cast stays
  // positive.
  return FromInternalValue(static_cast<int64_t>(ticks / 10));
}

// The fields are zeroed first and written only after every conversion succeeds, so a failure never
// leaves partial fields.
void WallTime::Explode(bool is_local, Exploded* exploded) const {
  *exploded = Exploded{};
  // Tenfold must fit in the FILETIME's signed range.
  constexpr int64_t kLimit = 922337203685477581;
  const int64_t us = ToInternalValue();
  // Negative values, Max (INT64_MAX) and anything whose tenfold would pass INT64_MAX give zero
  // fields; 922337203685477580 × 10 = 9223372036854775800 is the largest count allowed.
  if (us < 0 || us >= kLimit) return;
  const uint64_t ticks = static_cast<uint64_t>(us) * 10;
  FILETIME file_time;
  file_time.dwLowDateTime = static_cast<DWORD>(ticks);
  file_time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME system_time;
  // If the system refuses the count, for example a year beyond its range, zero fields remain.
  if (!::FileTimeToSystemTime(&file_time, &system_time)) return;
  if (is_local) {
    SYSTEMTIME local_time;
    // The local shift is applied to the UTC split; a failure here also keeps all fields zero.
    if (!::SystemTimeToTzSpecificLocalTime(nullptr, &system_time, &local_time)) return;
    system_time = local_time;
  }
  exploded->year = system_time.wYear;
  exploded->month = system_time.wMonth;
  exploded->day_of_week = system_time.wDayOfWeek;
  exploded->day_of_month = system_time.wDay;
  exploded->hour = system_time.wHour;
  exploded->minute = system_time.wMinute;
  exploded->second = system_time.wSecond;
  exploded->millisecond = system_time.wMilliseconds;
}

}  // namespace base
