// Initialises the Windows Runtime (multithreaded) for the calling thread for
// the lifetime of a scope.

#ifndef BASE_WIN_SCOPED_WINRT_INITIALIZER_H_
#define BASE_WIN_SCOPED_WINRT_INITIALIZER_H_

#include <windows.h>

namespace base {

// Calls RoInitialize(RO_INIT_MULTITHREADED) and, when that succeeded,
// RoUninitialize at the end of the scope. combase.dll is loaded at run time;
// without it the scope reports E_FAIL.
class ScopedWinrtInitializer {
 public:
  ScopedWinrtInitializer();
  ScopedWinrtInitializer(const ScopedWinrtInitializer&) = delete;
  ScopedWinrtInitializer& operator=(const ScopedWinrtInitializer&) = delete;
  virtual ~ScopedWinrtInitializer();

  virtual bool Succeeded() const { return SUCCEEDED(hr_); }
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_ = E_FAIL;
};

namespace internal {

// The export `name` of combase.dll, which is loaded on the first call and
// kept; null when the library or the export is missing.
FARPROC GetCombaseFunction(const char* name);

}  // namespace internal

}  // namespace base

#endif  // BASE_WIN_SCOPED_WINRT_INITIALIZER_H_
