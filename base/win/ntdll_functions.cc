#include "base/win/ntdll_functions.h"

namespace base {
namespace {

using RtlGetLastNtStatusFunction = NTSTATUS(NTAPI*)();

// ntdll is mapped into every process for its whole life, so its entries
// can be kept without holding a reference.
template <typename Function>
Function GetNtdllFunction(const char* name) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  // FARPROC converts to another function type only through void(*)(), which
  // GCC's -Wcast-function-type exempts.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, name)));
}

}  // namespace

NtQuerySectionFunction GetNtQuerySection() {
  static const NtQuerySectionFunction function =
      GetNtdllFunction<NtQuerySectionFunction>("NtQuerySection");
  return function;
}

NTSTATUS GetLastNtStatus() {
  static const RtlGetLastNtStatusFunction function =
      GetNtdllFunction<RtlGetLastNtStatusFunction>("RtlGetLastNtStatus");
  return function != nullptr ? function() : 0;
}

}  // namespace base
