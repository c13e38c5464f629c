/*
 * Captures errno and the last error, clears both, and restores them in reverse order on
 * destruction.
 */
#include "base/saved_error_state.h"

#include <windows.h>

#include <cerrno>

namespace base {

SavedErrorState::SavedErrorState() : errno_(errno), last_error_(::GetLastError()) {
  errno = 0;
  ::SetLastError(ERROR_SUCCESS);
}

SavedErrorState::~SavedErrorState() {
  ::SetLastError(last_error_);
  errno = errno_;
}

}  // namespace base
