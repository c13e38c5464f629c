/*
 * Reads a process's creation time with GetProcessTimes and converts it to WallTime, giving the
 * null time when the call fails.
 */
#include "base/process/process_creation_time.h"

#include <windows.h>

namespace base {

WallTime GetProcessCreationTime(const OwnedProcess& process) {
  // GetProcessTimes fills all four times; only the creation time is returned.
  FILETIME creation;
  FILETIME exit;
  FILETIME kernel;
  FILETIME user;
  if (!::GetProcessTimes(process.Handle(), &creation, &exit, &kernel, &user)) return WallTime();
  return WallTime::FromFileTime(creation);
}

}  // namespace base
