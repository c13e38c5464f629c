// Ownership of a loaded module handle (HMODULE).
//
// The module is released with FreeLibrary when the owner lets go of it, so a
// module loaded for one look-up cannot outlive the code that needed it.

#ifndef BASE_WIN_OWNED_LIBRARY_H_
#define BASE_WIN_OWNED_LIBRARY_H_

#include <windows.h>

namespace base {

// Owns one reference to a loaded module; the destructor releases it.
class OwnedLibrary {
 public:
  OwnedLibrary() = default;
  // Takes over one reference to `module`, which may be null.
  explicit OwnedLibrary(HMODULE module) : module_(module) {}
  ~OwnedLibrary() { Reset(nullptr); }

  OwnedLibrary(OwnedLibrary&& other) noexcept : module_(other.Release()) {}
  OwnedLibrary& operator=(OwnedLibrary&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  OwnedLibrary(const OwnedLibrary&) = delete;
  OwnedLibrary& operator=(const OwnedLibrary&) = delete;

  // Releases the held module (when any) and holds `new_module` instead.
  // Holding the same handle again does nothing. The thread's last-error value
  // is left as it was, so callers may reset between a failure and its report.
  void Reset(HMODULE new_module = nullptr);

  // Gives up ownership without releasing the module.
  HMODULE Release() {
    HMODULE module = module_;
    module_ = nullptr;
    return module;
  }

  HMODULE get() const { return module_; }
  bool is_valid() const { return module_ != nullptr; }

  // The exported function `name`, or null when the module is not held or
  // lacks it.
  FARPROC GetFunctionPointer(const char* name) const;

  // The exported function `name` as a `Function` pointer type, or null.
  template <typename Function>
  Function GetFunction(const char* name) const {
    // FARPROC converts to another function type only through void(*)(),
    // which GCC's -Wcast-function-type exempts.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetFunctionPointer(name)));
  }

 private:
  HMODULE module_ = nullptr;
};

}  // namespace base

#endif  // BASE_WIN_OWNED_LIBRARY_H_
