/*
 * Looks up msvcrt.dll's functions by name on first use and caches each address in an atomic slot
 * indexed by CrtFunction. kNames must follow the enum's order, which the static_assert checks only
 * by count.
 */
#include "base/allocator/shim/crt_functions.h"

#include <windows.h>

#include <atomic>
#include <iterator>

#include "base/check.h"

namespace base::allocator_shim::internal {
namespace {

constexpr const char* kNames[] = {
    "free",      "realloc",    "_msize",  "_expand",  "_aligned_free", "_aligned_realloc",
    "_fullpath", "_wfullpath", "_getcwd", "_wgetcwd", "_tempnam",      "_wtempnam",
};
static_assert(std::size(kNames) == static_cast<size_t>(CrtFunction::kCount));

// Racing look-ups store the same address, so no lock is needed.
constinit std::atomic<void*> g_functions[static_cast<size_t>(CrtFunction::kCount)] = {};

}  // namespace

void* FindCrtFunction(CrtFunction function) {
  const size_t index = static_cast<size_t>(function);
  CHECK(index < std::size(kNames));
  if (void* address = g_functions[index].load(std::memory_order_acquire)) return address;
  // GetModuleHandleW and GetProcAddress may overwrite the thread's last error, so it is saved here
  // and restored below, leaving GetLastError as the caller left it.
  const DWORD last_error = GetLastError();
  const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  CHECK(crt);
  void* address = reinterpret_cast<void*>(GetProcAddress(crt, kNames[index]));
  CHECK(address);
  SetLastError(last_error);
  g_functions[index].store(address, std::memory_order_release);
  return address;
}

}  // namespace base::allocator_shim::internal
