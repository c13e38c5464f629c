// Ownership of a process handle, or a stand-in for the current process.
//
// The current process is never represented by the pseudo handle of
// GetCurrentProcess() stored as an owned handle: closing that would be a
// no-op at best, and it would mean something else once passed to another
// process. OwnedProcess::Current() marks the owner instead.

#ifndef BASE_WIN_OWNED_PROCESS_H_
#define BASE_WIN_OWNED_PROCESS_H_

#include <windows.h>

#include <cstdint>

#include "base/win/owned_handle.h"

namespace base {

class OwnedProcess {
 public:
  OwnedProcess() = default;
  // Takes over a real process handle; traps on the current-process pseudo
  // handle.
  explicit OwnedProcess(HANDLE handle);
  // Stands for the current process.
  static OwnedProcess Current();

  OwnedProcess(OwnedProcess&& other) noexcept;
  OwnedProcess& operator=(OwnedProcess&& other) noexcept;
  OwnedProcess(const OwnedProcess&) = delete;
  OwnedProcess& operator=(const OwnedProcess&) = delete;
  ~OwnedProcess() = default;

  // A valid handle is held, or this is the current process.
  bool IsValid() const { return is_current_ || handle_.IsValid(); }
  bool is_current() const { return is_current_; }
  // The pseudo handle for the current process, else the held handle.
  HANDLE Handle() const;
  // The pseudo handle for the current process (which stays current), else
  // the held handle, which the caller now owns.
  [[nodiscard]] HANDLE Release();
  // Another owner of the same process: the current process again, or a
  // duplicate of the held handle with the same access. Empty when this is
  // empty or the duplication fails.
  OwnedProcess Duplicate() const;

  // The operations below are carried only by the host programs (the
  // `base_lifthost` library).

  // The process `id` opened with `access`; invalid when that fails.
  static OwnedProcess Open(uint32_t id, DWORD access);

  // Ends the process with `exit_code`, waiting up to a minute for it when
  // `wait`. When the process was ending already, waits for it and reads the
  // code it really ended with; false when it did not end within the minute.
  // `final_exit_code`, when given, receives the code the process has.
  bool Terminate(uint32_t exit_code, bool wait, uint32_t* final_exit_code = nullptr) const;

 private:
  OwnedHandle handle_;
  bool is_current_ = false;
};

uint32_t CurrentProcessId();
// The current-process pseudo handle.
HANDLE CurrentProcessHandle();

}  // namespace base

#endif  // BASE_WIN_OWNED_PROCESS_H_
