// The running Windows version, with the processor count and the allocation
// granularity, read once per process.

#ifndef BASE_WIN_WINDOWS_VERSION_H_
#define BASE_WIN_WINDOWS_VERSION_H_

#include <cstdint>

namespace base {

// Windows releases in order, so that callers compare with < and >=.
enum class WindowsVersion : int32_t {
  kPreXp = 0,
  kXp = 1,
  kServer2003 = 2,
  kVista = 3,
  kWin7 = 4,
  kWin8 = 5,
  kWin8_1 = 6,
  kWin10 = 7,
  kWin10Th2 = 8,
  kWin10Rs1 = 9,
  kWin10Rs2 = 10,
  kWin10Rs3 = 11,
  kWin10Rs4 = 12,
  kWin10Rs5 = 13,
  kWin10_19H1 = 14,
  kWin10_19H2 = 15,
  kWin10_20H1 = 16,
  kWin10_20H2 = 17,
  kWin10_21H1 = 18,
  kWin10_21H2 = 19,
  kServer2022 = 20,
  kWin11 = 21,
  // Any major version the table does not know.
  kWinLast = 22,
};

// The release of a system reporting `major`.`minor` with `build`.
WindowsVersion WindowsVersionFromNumbers(uint32_t major, uint32_t minor, uint32_t build);

// The process's record of the system it runs on; created on first use and
// never destroyed.
class WindowsVersionInfo {
 public:
  static const WindowsVersionInfo& Get();

  WindowsVersionInfo(const WindowsVersionInfo&) = delete;
  WindowsVersionInfo& operator=(const WindowsVersionInfo&) = delete;

  WindowsVersion version() const { return version_; }
  uint32_t major() const { return major_; }
  uint32_t minor() const { return minor_; }
  uint32_t build() const { return build_; }
  uint32_t processors() const { return processors_; }
  uint64_t allocation_granularity() const { return allocation_granularity_; }

 private:
  WindowsVersionInfo();

  WindowsVersion version_ = WindowsVersion::kPreXp;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  uint32_t build_ = 0;
  uint32_t processors_ = 0;
  uint64_t allocation_granularity_ = 0;
};

// The running system's release.
inline WindowsVersion GetWindowsVersion() { return WindowsVersionInfo::Get().version(); }

// The granularity of view addresses and offsets (65536 on current Windows).
inline uint64_t AllocationGranularity() {
  return WindowsVersionInfo::Get().allocation_granularity();
}

}  // namespace base

#endif  // BASE_WIN_WINDOWS_VERSION_H_
