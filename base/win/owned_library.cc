/*
 * Reset frees the held module reference before adopting a new one; lookups on an empty owner
 * return null without reaching GetProcAddress.
 */
#include "base/win/owned_library.h"

namespace base {

void OwnedLibrary::Reset(HMODULE new_module) {
  if (new_module == module_) return;
  // Saved before FreeLibrary, which may change it, and restored at the end.
  const DWORD last_error = ::GetLastError();
  if (module_) {
    ::FreeLibrary(module_);
    module_ = nullptr;
  }
  module_ = new_module;
  ::SetLastError(last_error);
}

FARPROC OwnedLibrary::GetFunctionPointer(const char* name) const {
  if (!module_) return nullptr;
  return ::GetProcAddress(module_, name);
}

}  // namespace base
