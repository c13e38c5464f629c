// Helpers shared by the allocator's tests.

#ifndef BASE_ALLOCATOR_CORVEL_CORVEL_TEST_UTIL_H_
#define BASE_ALLOCATOR_CORVEL_CORVEL_TEST_UTIL_H_

#include <windows.h>

#include <cstdint>

#include "base/allocator/corvel/corvel_root.h"

namespace base::corvel::test {

// A fresh, initialised root for one test, so that its counters start at 0.
// Roots are never destroyed (their super pages point back at them), so the
// test leaves it behind.
inline CorvelRoot* NewTestRoot(const RootOptions& options = {}) {
  auto* root = new CorvelRoot();
  root->Init(options);
  return root;
}

// The Windows state of the page holding `address`: MEM_COMMIT, MEM_RESERVE
// or MEM_FREE.
inline DWORD PageState(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info = {};
  if (!VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof(info))) return 0;
  return info.State;
}
inline DWORD PageState(const void* address) {
  return PageState(reinterpret_cast<uintptr_t>(address));
}

inline uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace base::corvel::test

#endif  // BASE_ALLOCATOR_CORVEL_CORVEL_TEST_UTIL_H_
