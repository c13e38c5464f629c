// The result that every step of the installer stub carries, and the stub's
// own exit codes.

#ifndef BOOTPACK_EXIT_OUTCOME_H_
#define BOOTPACK_EXIT_OUTCOME_H_

#include <stdint.h>

namespace bootpack {

// The stub's own exit codes. Any other code the stub ends with, 0 included,
// is the exit code of the program it started.
enum InstallerExitCode : uint32_t {
  kArgumentSplitFailed = 101,
  kCommandTooLong = 105,
  kProcessWaitFailed = 107,
  kPathTooLong = 108,
  kWorkDirCreateFailed = 109,
  kUninstallStringUnreadable = 110,
  kPreviousSetupMismatch = 111,
  kArchiveResourceMissing = 112,
  kSetupExpandFailed = 115,
  kSetupResourceMissing = 116,
  kWorkDirSecurityFailed = 117,
  kInvalidSwitch = 118,
  kPatchSetupNotFound = 119,
  kPatchSetupPathNotFound = 120,
  kPatchSetupLaunchFailed = 121,
  kSetupNotFound = 122,
  kSetupPathNotFound = 123,
  kSetupLaunchFailed = 124,
};

// An exit code with a detail (usually a Windows error code). Laid out so that
// it travels as one 64-bit value: exit_code in the low half.
struct ExitOutcome {
  uint32_t exit_code = 0;
  uint32_t extra_code = 0;

  bool succeeded() const { return exit_code == 0; }
  uint64_t packed() const { return (static_cast<uint64_t>(extra_code) << 32) | exit_code; }
};

}  // namespace bootpack

#endif  // BOOTPACK_EXIT_OUTCOME_H_
