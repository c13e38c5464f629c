// Opening and terminating processes; carried only by the host programs.

#include <windows.h>

#include "base/check.h"
#include "base/location/code_location.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/owned_process.h"

namespace base {
namespace {

// How long a terminated process may take to end.
constexpr DWORD kTerminateWaitMs = 60 * 1000;

}  // namespace

// static
OwnedProcess OwnedProcess::Open(uint32_t id, DWORD access) {
  // The constructor traps on the current-process pseudo handle.
  return OwnedProcess(::OpenProcess(access, FALSE, id));
}

bool OwnedProcess::Terminate(uint32_t exit_code, bool wait, uint32_t* final_exit_code) const {
  const HANDLE process = Handle();
  // Windows refuses to terminate a process that has ended, which the path
  // below handles; Wine accepts it, so an ended process is looked for first.
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  if (!ended && ::TerminateProcess(process, exit_code)) {
    if (wait) {
      ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kWillBlock);
      ::WaitForSingleObject(process, kTerminateWaitMs);
    }
    if (final_exit_code) *final_exit_code = exit_code;
    return true;
  }
  // The process may be ending already: it then counts as terminated, with
  // the code it really ends with.
  {
    ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kWillBlock);
    if (::WaitForSingleObject(process, kTerminateWaitMs) != WAIT_OBJECT_0) return false;
  }
  DWORD real_exit_code = 0;
  if (::GetExitCodeProcess(process, &real_exit_code)) exit_code = real_exit_code;
  if (final_exit_code) *final_exit_code = exit_code;
  return true;
}

}  // namespace base
