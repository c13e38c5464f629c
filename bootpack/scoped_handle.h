// Ownership of one kernel handle in the installer stub.

#ifndef BOOTPACK_SCOPED_HANDLE_H_
#define BOOTPACK_SCOPED_HANDLE_H_

#include <windows.h>

namespace bootpack {

// Closes its handle when it goes. Both null and INVALID_HANDLE_VALUE mean
// none, since Windows functions return either on failure.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  bool IsValid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE* Receive() {
    Close();
    return &handle_;
  }
  void Close() {
    if (IsValid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

}  // namespace bootpack

#endif  // BOOTPACK_SCOPED_HANDLE_H_
