// The HRESULT that lifthost reports for a failed Windows call.

#ifndef SOLVANE_LIFTHOST_LAST_ERROR_H_
#define SOLVANE_LIFTHOST_LAST_ERROR_H_

#include <windows.h>

namespace lifthost {

// HRESULT_FROM_WIN32 of the thread's last error, or E_FAIL when it is 0.
inline HRESULT LastErrorHresult() {
  const DWORD error = ::GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_LAST_ERROR_H_
