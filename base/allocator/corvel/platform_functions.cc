#include "base/allocator/corvel/platform_functions.h"

#include <windows.h>

namespace base::corvel {
namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

// Looks `name` up in ntdll, which every process has loaded; no caching, as
// each lookup runs once or twice per process.
FARPROC NtdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? GetProcAddress(ntdll, name) : nullptr;
}

}  // namespace

bool GetKernelVersion(uint32_t* major, uint32_t* minor) {
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(
      reinterpret_cast<void*>(NtdllFunction("RtlGetVersion")));
  if (!rtl_get_version) return false;
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (rtl_get_version(&info) != 0) return false;
  *major = info.dwMajorVersion;
  *minor = info.dwMinorVersion;
  return true;
}

}  // namespace base::corvel
