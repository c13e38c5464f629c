/*
 * Implements OwnedHandle's replace and close, and the shared close path that hands every close to
 * the process-wide HandleVerifier instead of calling CloseHandle directly.
 */
#include "base/win/owned_handle.h"

#include "base/win/handle_verifier.h"

namespace base {

void OwnedHandle::Set(HANDLE handle) {
  if (handle == handle_) return;
  // Saved before Close, whose verifier call may change it.
  const DWORD last_error = ::GetLastError();
  Close();
  if (IsHandleValid(handle)) handle_ = handle;
  ::SetLastError(last_error);
}

void OwnedHandle::Close() {
  if (handle_ == nullptr) return;
  CloseHandleViaVerifier(handle_);
  handle_ = nullptr;
}

void CloseHandleViaVerifier(HANDLE handle) { HandleVerifier::Get()->CloseHandle(handle); }

}  // namespace base
