/*
 * Checks the mapping from version numbers to releases at the edges of every range, and that the
 * process's single record agrees with itself and with the system. The table test needs no
 * particular system. The record test compares the stored fields with a fresh GetNativeSystemInfo
 * call, and with the mapping applied to the record's own numbers.
 */
#include "base/win/windows_version.h"

#include <windows.h>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(WindowsVersionTest, NumbersMapToReleases) {
  struct Case {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    WindowsVersion expected;
  };
  // Each Windows 10 release is tested at its first and its last build, so moving a boundary in the
  // release table breaks one of these pairs.
  static constexpr Case kCases[] = {
      {4, 90, 0, WindowsVersion::kPreXp},          {5, 0, 2195, WindowsVersion::kPreXp},
      {5, 1, 2600, WindowsVersion::kXp},           {5, 2, 3790, WindowsVersion::kServer2003},
      {5, 7, 0, WindowsVersion::kServer2003},      {6, 0, 6000, WindowsVersion::kVista},
      {6, 1, 7601, WindowsVersion::kWin7},         {6, 2, 9200, WindowsVersion::kWin8},
      {6, 3, 9600, WindowsVersion::kWin8_1},       {6, 4, 0, WindowsVersion::kWin8_1},
      {10, 0, 10240, WindowsVersion::kWin10},      {10, 0, 10585, WindowsVersion::kWin10},
      {10, 0, 10586, WindowsVersion::kWin10Th2},   {10, 0, 14392, WindowsVersion::kWin10Th2},
      {10, 0, 14393, WindowsVersion::kWin10Rs1},   {10, 0, 15062, WindowsVersion::kWin10Rs1},
      {10, 0, 15063, WindowsVersion::kWin10Rs2},   {10, 0, 16298, WindowsVersion::kWin10Rs2},
      {10, 0, 16299, WindowsVersion::kWin10Rs3},   {10, 0, 17133, WindowsVersion::kWin10Rs3},
      {10, 0, 17134, WindowsVersion::kWin10Rs4},   {10, 0, 17762, WindowsVersion::kWin10Rs4},
      {10, 0, 17763, WindowsVersion::kWin10Rs5},   {10, 0, 18361, WindowsVersion::kWin10Rs5},
      {10, 0, 18362, WindowsVersion::kWin10_19H1}, {10, 0, 18363, WindowsVersion::kWin10_19H2},
      {10, 0, 19040, WindowsVersion::kWin10_19H2}, {10, 0, 19041, WindowsVersion::kWin10_20H1},
      {10, 0, 19042, WindowsVersion::kWin10_20H2}, {10, 0, 19043, WindowsVersion::kWin10_21H1},
      {10, 0, 19044, WindowsVersion::kWin10_21H2}, {10, 0, 20347, WindowsVersion::kWin10_21H2},
      {10, 0, 20348, WindowsVersion::kServer2022}, {10, 0, 21999, WindowsVersion::kServer2022},
      {10, 0, 22000, WindowsVersion::kWin11},      {10, 0, 0xFFFFFFFF, WindowsVersion::kWin11},
      {11, 0, 0, WindowsVersion::kWin11},          {7, 0, 0, WindowsVersion::kWinLast},
      {9, 0, 30000, WindowsVersion::kWinLast},     {12, 0, 0, WindowsVersion::kWinLast},
  };
  for (const Case& c : kCases) {
    // The streamed numbers name the failing case in the test output.
    EXPECT_EQ(WindowsVersionFromNumbers(c.major, c.minor, c.build), c.expected)
        << c.major << "." << c.minor << "." << c.build;
  }
}

TEST(WindowsVersionTest, RecordDescribesTheRunningSystem) {
  const WindowsVersionInfo& info = WindowsVersionInfo::Get();
  // Two calls return the same object, which shows there is one record per process.
  EXPECT_EQ(&info, &WindowsVersionInfo::Get());
  // The stored release must be what the mapping gives for the stored numbers.
  EXPECT_EQ(info.version(), WindowsVersionFromNumbers(info.major(), info.minor(), info.build()));
  EXPECT_EQ(GetWindowsVersion(), info.version());
  // The executables declare Windows 10 support in their manifest.
  EXPECT_GE(info.version(), WindowsVersion::kWin10);

  SYSTEM_INFO system_info = {};
  ::GetNativeSystemInfo(&system_info);
  // The count must equal what the native query reports now.
  EXPECT_EQ(info.processors(), system_info.dwNumberOfProcessors);
  EXPECT_GE(info.processors(), 1u);
  // This figure holds for current Windows, as the header's comment on AllocationGranularity
  // states.
  EXPECT_EQ(AllocationGranularity(), 65536u);
}

}  // namespace
}  // namespace base
