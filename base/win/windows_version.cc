/*
 * Turns the version numbers the system reports into an ordered WindowsVersion. Major versions 5
 * and 6 are split by minor number, and major 10 is split by build through a table of release
 * boundaries. WindowsVersionInfo::Get() builds one record on its first call. The constructor reads
 * GetVersionExW for the version and NativeSystemInfo() for the processor count and the allocation
 * granularity, and the record is never freed.
 */
#include "base/win/windows_version.h"

#include <windows.h>

namespace base {
namespace {

WindowsVersion Windows10Release(uint32_t build) {
  // Each entry is the last build of a release.
  struct Release {
    uint32_t last_build;
    WindowsVersion version;
  };
  // Entries must stay in ascending order of last_build, because the loop below takes the first
  // match.
  static constexpr Release kReleases[] = {
      {10585, WindowsVersion::kWin10},      {14392, WindowsVersion::kWin10Th2},
      {15062, WindowsVersion::kWin10Rs1},   {16298, WindowsVersion::kWin10Rs2},
      {17133, WindowsVersion::kWin10Rs3},   {17762, WindowsVersion::kWin10Rs4},
      {18361, WindowsVersion::kWin10Rs5},   {18362, WindowsVersion::kWin10_19H1},
      {19040, WindowsVersion::kWin10_19H2}, {19041, WindowsVersion::kWin10_20H1},
      {19042, WindowsVersion::kWin10_20H2}, {19043, WindowsVersion::kWin10_21H1},
      {20347, WindowsVersion::kWin10_21H2}, {21999, WindowsVersion::kServer2022},
  };
  for (const Release& release : kReleases) {
    // For example, build 18363 is above 18362 and not above 19040, so it maps to kWin10_19H2.
    if (build <= release.last_build) return release.version;
  }
  // Any build above 21999, up to the largest uint32_t, counts as Windows 11.
  return WindowsVersion::kWin11;
}

// Filled once; GetNativeSystemInfo reports the machine's view also to a
// process under emulation.
const SYSTEM_INFO& NativeSystemInfo() {
  static const SYSTEM_INFO info = [] {
    SYSTEM_INFO result = {};
    ::GetNativeSystemInfo(&result);
    return result;
  }();
  return info;
}

}  // namespace

WindowsVersion WindowsVersionFromNumbers(uint32_t major, uint32_t minor, uint32_t build) {
  // Majors 7 to 9 and above 11 match none of the branches below and end at kWinLast.
  if (major < 5) return WindowsVersion::kPreXp;
  if (major == 5) {
    if (minor == 0) return WindowsVersion::kPreXp;
    // Every minor of 2 or more maps to kServer2003.
    return minor == 1 ? WindowsVersion::kXp : WindowsVersion::kServer2003;
  }
  if (major == 6) {
    switch (minor) {
      case 0:
        return WindowsVersion::kVista;
      case 1:
        return WindowsVersion::kWin7;
      case 2:
        return WindowsVersion::kWin8;
      default:
        // Minor 3 and any later minor of major 6 map to kWin8_1.
        return WindowsVersion::kWin8_1;
    }
  }
  if (major == 10) return Windows10Release(build);
  if (major == 11) return WindowsVersion::kWin11;
  return WindowsVersion::kWinLast;
}

const WindowsVersionInfo& WindowsVersionInfo::Get() {
  // The record is allocated and never deleted, so it stays usable even during shutdown.
  // Initialisation of a function-local static runs once even when threads race on the first call.
  static const WindowsVersionInfo* const info = new WindowsVersionInfo();
  return *info;
}

WindowsVersionInfo::WindowsVersionInfo() {
  OSVERSIONINFOEXW version_info = {};
  version_info.dwOSVersionInfoSize = sizeof(version_info);
  ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version_info));
  major_ = version_info.dwMajorVersion;
  minor_ = version_info.dwMinorVersion;
  build_ = version_info.dwBuildNumber;
  version_ = WindowsVersionFromNumbers(major_, minor_, build_);

  // The processor count and the granularity come from the cached native view, not from a fresh
  // query.
  const SYSTEM_INFO& system_info = NativeSystemInfo();
  processors_ = system_info.dwNumberOfProcessors;
  allocation_granularity_ = system_info.dwAllocationGranularity;
}

}  // namespace base
