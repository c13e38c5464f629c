// Ownership of one Windows handle.
//
// Every owned handle is closed through the process's handle verifier
// (base/win/handle_verifier.h), so that a host that tracks handles sees each
// close; a close that fails ends the process.

#ifndef BASE_WIN_OWNED_HANDLE_H_
#define BASE_WIN_OWNED_HANDLE_H_

#include <windows.h>

namespace base {

// Owns one handle, or none. Null and INVALID_HANDLE_VALUE both mean none;
// an owner never stores INVALID_HANDLE_VALUE.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  // Takes over `handle`, which may be invalid.
  explicit OwnedHandle(HANDLE handle) { Set(handle); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Take()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    Set(other.Take());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Close(); }

  static bool IsHandleValid(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }

  // Closes the held handle and holds `handle` instead; holding the same
  // handle again does nothing. The thread's last-error value is left as it
  // was, so callers may set between a failure and its report.
  void Set(HANDLE handle);
  // Closes the held handle, if any.
  void Close();
  // Gives up the handle without closing it.
  [[nodiscard]] HANDLE Take() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }

  bool IsValid() const { return handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Closes `handle` through the process's handle verifier; traps when the
// close fails.
void CloseHandleViaVerifier(HANDLE handle);

}  // namespace base

#endif  // BASE_WIN_OWNED_HANDLE_H_
