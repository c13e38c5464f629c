// Starting programs: as the caller's user or another, with a chosen set of
// inherited handles, a changed environment, in a job, or elevated through
// the shell.
//
//   ProcessCommandLine command(FsPath(L"C:\\x\\setup.exe"));
//   command.AppendSwitchAscii("system");
//   ProcessLaunchOptions options;
//   options.handles_to_inherit.push_back(pipe);
//   OwnedProcess child = LaunchProcessForCommandLine(command, options);
//   if (!child.IsValid()) return ::GetLastError();
//
// A launch that fails gives an invalid OwnedProcess and leaves the reason in
// the thread's last Windows error.

#ifndef BASE_PROCESS_LAUNCH_H_
#define BASE_PROCESS_LAUNCH_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "base/process/process_command_line.h"
#include "base/win/owned_process.h"

namespace base {

// How to start a program. Everything is off, empty or null by default.
struct ProcessLaunchOptions {
  // Inherit-mode values.
  static constexpr uint32_t kInheritNone = 0;
  static constexpr uint32_t kInheritAll = 1;

  // Waits until the program ends before returning.
  bool wait = false;
  // The program's working folder; empty: the caller's.
  FsPath current_directory;
  bool start_hidden = false;
  // Starts the program through the shell with the verb "runas".
  bool elevated = false;
  // No busy cursor while the program starts.
  bool feedback_cursor_off = false;
  // With no handle list: kInheritAll passes every inheritable handle, any
  // other value none.
  uint32_t inherit_mode = kInheritNone;
  // The only handles the program inherits; each is made inheritable.
  std::vector<HANDLE> handles_to_inherit;
  // Starts the program as this token's user, with that user's environment.
  HANDLE as_user = nullptr;
  // Passes an empty desktop name instead of none.
  bool empty_desktop_name = false;
  // A job the program is put in; the program is killed when that fails.
  HANDLE job_handle = nullptr;
  HANDLE stdin_handle = nullptr;
  HANDLE stdout_handle = nullptr;
  HANDLE stderr_handle = nullptr;
  bool force_breakaway_from_job = false;
  // Lets the program take the foreground.
  bool grant_foreground_privilege = false;
  // Switches hardware-enforced stack protection off for the program (on
  // systems that have it).
  bool disable_cet = false;
  // Variables to set; an empty value removes the variable.
  std::map<std::wstring, std::wstring> environment;
  // Starts from an empty environment instead of the caller's.
  bool clear_environment = false;
};

// Starts `command_line` as `options` say: elevated through the shell, else
// with `CreateProcessW` on its command-line text.
OwnedProcess LaunchProcessForCommandLine(const ProcessCommandLine& command_line,
                                         const ProcessLaunchOptions& options);

// Starts the program `command_line` (program first, quoted as needed).
OwnedProcess LaunchProcess(const std::wstring& command_line, const ProcessLaunchOptions& options);

// Starts the program through the shell with the verb "runas", which may
// prompt the user; a refusal is a failure.
OwnedProcess LaunchElevatedProcess(const ProcessCommandLine& command_line, bool start_hidden,
                                   bool wait);

// `source` (strings "name=value", each ended by a zero unit, the block by
// another) with every variable named in `changes` replaced by its new
// value, or removed when that is empty. New variables follow the kept ones,
// in the map's order.
std::wstring BuildEnvironmentBlock(const wchar_t* source,
                                   const std::map<std::wstring, std::wstring>& changes);

// The id of the process `process`; 0 for null or when it cannot be read.
// An invalid handle is a broken invariant that ends the process.
uint32_t GetProcId(HANDLE process);

}  // namespace base

#endif  // BASE_PROCESS_LAUNCH_H_
