// The recovery's files on disk, kept out of reach of anyone who can write
// the recovery directory: the work folder is made with an access list of
// its own and held open without delete sharing, so that it cannot be
// renamed, replaced or (on Windows) moved with a folder above it while a
// call works in it; the package is verified and unpacked from one handle;
// and the unpacked program is held, and checked against what was unpacked,
// until it has started.

#ifndef SOLVANE_LIFTHOST_RECOVERY_WORK_FOLDER_H_
#define SOLVANE_LIFTHOST_RECOVERY_WORK_FOLDER_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/fs_path.h"
#include "base/win/owned_handle.h"

namespace lifthost {

// The work folder's access list: the system and the Administrators only,
// inherited by everything made in it. Nobody else may add a link to it.
inline constexpr wchar_t kWorkFolderSecurity[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Makes a new folder "scoped_dir" + process id + "_" + random number in
// `parent` (which must exist), with kWorkFolderSecurity, and opens it in the
// same step: no other folder or link can stand in for it. `held` keeps it
// open, shared for reading and writing only. The HRESULT of the failure
// otherwise.
HRESULT CreateHeldWorkFolder(const base::FsPath& parent, base::FsPath* folder,
                             base::OwnedHandle* held);

// Unpacks the zip archive that begins `archive_start` bytes into the file
// `package` (which stays the caller's) into `folder` as zip::UnzipFile
// does. `program_digest` gets the SHA-256 of the entry written as
// `folder`\`program_name`, or stays empty when no entry was.
bool UnpackRecoveryArchive(HANDLE package, uint64_t archive_start, const base::FsPath& folder,
                           const std::wstring& program_name, std::vector<uint8_t>* program_digest);

// Opens `program` for reading without write or delete sharing into `held`,
// and checks that its bytes are those of `digest`: the file that is held is
// the file that was unpacked, and stays so until `held` is closed. The
// HRESULT of a failed open, or `mismatch` when the bytes differ.
HRESULT HoldUnpackedProgram(const base::FsPath& program, const std::vector<uint8_t>& digest,
                            HRESULT mismatch, base::File* held);

}  // namespace lifthost

#endif  // SOLVANE_LIFTHOST_RECOVERY_WORK_FOLDER_H_
