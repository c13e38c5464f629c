// The browser's user data folder as toastgate determines it: the
// "--user-data-dir=" switch of its own command line, overridden by the
// "UserDataDir" policy, else a default below the local application-data
// folder. Computed once per process and kept.

#ifndef TOASTGATE_USER_DATA_DIR_H_
#define TOASTGATE_USER_DATA_DIR_H_

#include <string>

#include "install_constants/install_modes.h"

namespace toastgate {

// The process's user data folder into `folder` and, when given, the folder
// that was asked for but could not be used into `invalid_folder` (empty when
// none). Computed on the first call from the process's command line, the
// policies and the environment, with the running install mode (the install
// details must be set), and kept: later changes are not seen. False, with an
// empty folder, when no folder could be determined, on every call.
//
// The first call is not guarded by a lock: make it on one thread before any
// other thread calls.
bool CachedUserDataDirectory(std::wstring* folder, std::wstring* invalid_folder);

// Determines the user data folder for `mode` from `switch_value` and the
// "UserDataDir" policy, creating it when it is missing. When neither names
// a folder that can be made, `invalid_folder` receives what they named and
// the default below LOCALAPPDATA (or the temporary folder) is used, not
// created. False when there is no place for the default.
bool ComputeUserDataDirectory(const std::wstring& switch_value,
                              const install_constants::InstallMode& mode, std::wstring* folder,
                              std::wstring* invalid_folder);

// Creates `path` and its missing parents; true when it is a folder
// afterwards. Reports each step to the debugger.
bool RecursiveDirectoryCreate(const std::wstring& path);

// Formats into one process-wide buffer of 1024 characters, cutting a longer
// text, and passes it to the debugger. The buffer is shared unguarded: call
// from one thread at a time.
void PrintDebugMessage(const wchar_t* format, ...);

namespace internal {

// Computes the folder and the invalid folder; false on failure.
using UserDataDirectoryComputation = bool (*)(std::wstring* folder, std::wstring* invalid_folder);

// Keeps what the first computation gave.
class UserDataDirectoryCache {
 public:
  explicit UserDataDirectoryCache(UserDataDirectoryComputation compute) : compute_(compute) {}
  UserDataDirectoryCache(const UserDataDirectoryCache&) = delete;
  UserDataDirectoryCache& operator=(const UserDataDirectoryCache&) = delete;

  // As `CachedUserDataDirectory`.
  bool Get(std::wstring* folder, std::wstring* invalid_folder);

 private:
  UserDataDirectoryComputation compute_;
  bool computed_ = false;
  std::wstring folder_;
  std::wstring invalid_folder_;
};

// What the last `PrintDebugMessage` formatted.
std::wstring LastDebugMessageForTesting();

}  // namespace internal

}  // namespace toastgate

#endif  // TOASTGATE_USER_DATA_DIR_H_
