// Saves and restores the thread's C errno and Windows last-error value.
//
// Diagnostics and formatting run in the middle of other code's error
// handling; they must leave both values as they found them.

#ifndef BASE_SAVED_ERROR_STATE_H_
#define BASE_SAVED_ERROR_STATE_H_

#include <cstdint>

namespace base {

class SavedErrorState {
 public:
  // Stores errno and GetLastError(), then clears both.
  SavedErrorState();
  // Restores the last error first, then errno.
  ~SavedErrorState();

  SavedErrorState(const SavedErrorState&) = delete;
  SavedErrorState& operator=(const SavedErrorState&) = delete;

  int32_t saved_errno() const { return errno_; }
  uint32_t saved_last_error() const { return last_error_; }

 private:
  int32_t errno_;
  uint32_t last_error_;
};

}  // namespace base

#endif  // BASE_SAVED_ERROR_STATE_H_
