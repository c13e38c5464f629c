// The elevated recovery: a caller names a signed VNX3 package; the service
// copies it as the caller into a fresh folder of its own under the recovery
// directory, verifies it against the pinned recovery key and the
// publisher's proof, unpacks it, starts the recovery program from it with
// the service's rights and hands the caller a handle to that process.

#ifndef SOLVANE_LIFTHOST_ELEVATED_RECOVERY_IMPL_H_
#define SOLVANE_LIFTHOST_ELEVATED_RECOVERY_IMPL_H_

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/files/fs_path.h"
#include "base/process/process_command_line.h"
#include "base/win/owned_handle.h"
#include "solvane/lifthost/caller_context.h"
#include "vnx_file/vnx_verifier.h"

namespace lifthost {

// Beside the Application folder, two levels above the executable's folder.
inline constexpr wchar_t kRecoveryDirectoryName[] = L"OrvaneRecovery";
inline constexpr wchar_t kRecoveryPackageCopyName[] = L"OrvaneRecoveryImproved.vnx";
inline constexpr wchar_t kRecoveryProgramName[] = L"OrvaneRecoveryImproved.exe";
// A package is 1 to kMaxRecoveryPackageSize bytes when opened; at most
// kMaxRecoveryCopySize bytes are copied.
inline constexpr int64_t kMaxRecoveryPackageSize = 9'999'999;
inline constexpr int64_t kMaxRecoveryCopySize = 10'000'000;
// Any verification result but a full package.
inline constexpr HRESULT kRecoveryVerificationFailed = static_cast<HRESULT>(0x80092009);

// Checks the caller's arguments (the package path must be absolute), builds the recovery switches
// and runs VerifyUnpackAndLaunchVnx for the recovery program. `proc_handle` gets a handle valid in
// the caller's process, or 0.
HRESULT StartRecoveryVnx(CallerContext& caller, const std::wstring& vnx_path,
                         const std::wstring& browser_appid, const std::wstring& browser_version,
                         const std::wstring& session_id, DWORD caller_proc_id,
                         ULONG_PTR* proc_handle);

// Copies `vnx_path` as the caller into a new folder under `recovery_directory`,
// verifies it with `format` and `required_key_hashes`, unpacks it there and
// starts `program_name` from it with `switches`; the caller `caller_proc_id`
// gets a SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION handle to it in
// `proc_handle` (0 on failure). The folder is made for SYSTEM and the
// Administrators only and held open from its creation to the start; the
// package is verified and unpacked from one copy nobody else can change, and
// the program is held unchanged until it starts. A folder that did not lead
// to a running program is deleted, through its handle, whatever its path's
// length; a started program's folder stays until the purge at the next
// server start. A program path of MAX_PATH units or more gives
// HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) before anything is copied.
HRESULT VerifyUnpackAndLaunchVnx(CallerContext& caller, const base::FsPath& vnx_path,
                                 const base::ProcessCommandLine& switches,
                                 vnx_file::VnxFormat format,
                                 std::span<const std::vector<uint8_t>> required_key_hashes,
                                 const base::FsPath& recovery_directory,
                                 const std::wstring& program_name, DWORD caller_proc_id,
                                 ULONG_PTR* proc_handle);

// The recovery directory of the running executable.
HRESULT ResolveRecoveryDirectory(base::FsPath* directory);

// Deletes everything in the recovery directory, also at paths of MAX_PATH
// units or more, ignoring failures; a recovery directory that is a link is
// left alone, and so is anything a link inside leads to, also a link put
// in a folder's place while the purge runs. Run at each COM server start.
HRESULT PurgeRecoveryDirectory();

// Marks every file and folder under `directory`, and the folder itself, for
// deletion at the next reboot. A link inside is marked itself and not
// entered. Failures are ignored. Only for a folder nobody else can change
// until the reboot: a path marked now leads wherever a link planted later
// sends it.
void ScheduleDirectoryDeletionAtReboot(const base::FsPath& directory);

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_ELEVATED_RECOVERY_IMPL_H_
