// Wall times built from calendar fields (the time stamps of archive
// entries); carried only by the host programs.

#include <windows.h>

#include <cstdint>

#include "base/time/time.h"

namespace base {

// static
bool WallTime::FromExploded(bool is_local, const Exploded& exploded, WallTime* time) {
  *time = WallTime();
  const int32_t fields[] = {exploded.year,         exploded.month,      exploded.day_of_week,
                            exploded.day_of_month, exploded.hour,       exploded.minute,
                            exploded.second,       exploded.millisecond};
  for (const int32_t field : fields) {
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
  if (is_local) {
    SYSTEMTIME utc;
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &system_time, &utc)) return false;
    system_time = utc;
  }
  FILETIME file_time;
  if (!::SystemTimeToFileTime(&system_time, &file_time)) return false;
  const uint64_t ticks =
      (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  *time = FromInternalValue(static_cast<int64_t>(ticks / 10));
  return true;
}

}  // namespace base
