#include "solvane/lifthost/elevated_recovery_impl.h"

#include <objbase.h>

#include <algorithm>
#include <utility>

#include "base/files/base_paths.h"
#include "base/files/file.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/owned_temp_directory.h"
#include "base/files/path_service.h"
#include "base/logging/logging.h"
#include "base/process/launch.h"
#include "base/strings/dotted_version.h"
#include "base/win/owned_handle.h"
#include "base/win/owned_process.h"
#include "solvane/lifthost/last_error.h"
#include "solvane/lifthost/recovery_key.h"
#include "solvane/lifthost/recovery_work_folder.h"

namespace lifthost {
namespace {

constexpr int32_t kCopyBlockSize = 65536;
// What the caller may do with the recovery program's handle: wait for it
// and read its exit code, nothing more.
constexpr DWORD kCallerProcessAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

HRESULT CheckGuid(const std::wstring& text) {
  IID iid;
  return ::IIDFromString(text.c_str(), &iid);
}

// The version as 8-bit text, or false when any unit is not ASCII: the text
// that is checked must be the text that is passed on.
bool NarrowAsciiVersion(const std::wstring& version, std::string* narrow) {
  narrow->clear();
  for (const wchar_t unit : version) {
    if (unit > 0x7F) return false;
    narrow->push_back(static_cast<char>(unit));
  }
  return true;
}

// Whether `path` names its drive or server: "C:\..." or "\\...". Any other
// path would be resolved against the service's own current folder or drive.
bool IsAbsolutePath(const std::wstring& path) {
  const auto separator = [](wchar_t unit) { return unit == L'\\' || unit == L'/'; };
  const auto drive_letter = [](wchar_t unit) {
    return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
  };
  if (path.size() >= 3 && drive_letter(path[0]) && path[1] == L':' && separator(path[2])) {
    return true;
  }
  return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

// Copies the caller's package into `copy`, a new file `target`, opening
// the package as the caller. The copy is deleted when it closes and shared
// for reading only: nothing can change it between its checks and its use.
HRESULT CopyPackageAsCaller(CallerContext& caller, const base::FsPath& package,
                            const base::FsPath& target, base::File* copy) {
  ScopedCallerImpersonation impersonation(caller);
  if (FAILED(impersonation.hr())) return impersonation.hr();
  base::File source(package, base::File::kFileOpenExisting | base::File::kFileRead |
                                 base::File::kFileSequentialScan);
  if (!source.IsValid()) return LastErrorHresult();
  // Pipes and devices report other types; their length means nothing.
  if (::GetFileType(source.GetPlatformFile()) != FILE_TYPE_DISK) return E_INVALIDARG;
  const int64_t length = source.GetLength();
  if (length < 1 || length > kMaxRecoveryPackageSize) return E_INVALIDARG;
  impersonation.End();

  copy->Initialize(target, base::File::kFileCreateNew | base::File::kFileRead |
                               base::File::kFileWrite | base::File::kFileDenyWrite |
                               base::File::kFileCanDelete | base::File::kFileDeleteOnClose |
                               base::File::kFileSequentialScan);
  if (!copy->IsValid()) return LastErrorHresult();
  std::vector<char> block(kCopyBlockSize);
  int64_t copied = 0;
  for (;;) {
    const int32_t read = source.ReadAtCurrentPos(block.data(), kCopyBlockSize);
    if (read < 0) return LastErrorHresult();
    if (read == 0) return S_OK;
    copied += read;
    if (copied > kMaxRecoveryCopySize) return E_INVALIDARG;
    const int32_t written = copy->WriteAtCurrentPos(block.data(), read);
    if (written < 0) return LastErrorHresult();
    if (written != read) return E_UNEXPECTED;
  }
}

// Steps up to the unpacking, in the held work folder. The package copy is
// gone when this returns.
HRESULT CopyVerifyAndUnpack(CallerContext& caller, const base::FsPath& vnx_path,
                            vnx_file::VnxFormat format,
                            std::span<const std::vector<uint8_t>> required_key_hashes,
                            const base::FsPath& folder, const std::wstring& program_name,
                            std::vector<uint8_t>* program_digest) {
  base::File copy;
  HRESULT hr =
      CopyPackageAsCaller(caller, vnx_path, folder.Append(kRecoveryPackageCopyName), &copy);
  if (FAILED(hr)) return hr;
  uint64_t archive_start = 0;
  if (vnx_file::VerifyVnx3OpenFile(copy, format, required_key_hashes, {}, nullptr, nullptr, nullptr,
                                   &archive_start) != vnx_file::kOkFull) {
    return kRecoveryVerificationFailed;
  }
  if (!UnpackRecoveryArchive(copy.GetPlatformFile(), archive_start, folder, program_name,
                             program_digest)) {
    return E_UNEXPECTED;
  }
  return S_OK;
}

// Whether `directory` is missing, no folder, or a link (a reparse point).
bool IsLinkOrMissing(const base::FsPath& directory) {
  const DWORD attributes = ::GetFileAttributesW(directory.value().c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// `path` (a drive or UNC path) in the extended form, which MAX_PATH does not
// bind.
base::FsPath ExtendedLengthPath(const base::FsPath& path) {
  const std::wstring& value = path.value();
  if (value.rfind(L"\\\\?\\", 0) == 0) return path;
  if (value.rfind(L"\\\\", 0) == 0) return base::FsPath(L"\\\\?\\UNC\\" + value.substr(2));
  return base::FsPath(L"\\\\?\\" + value);
}

// Whether `path`, found as `info`, is a link (a reparse point) or cannot be
// told apart from one; either way it must not be entered.
bool IsLinkOrUnreadable(const base::FsPath& path, const WIN32_FIND_DATAW& info) {
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

HRESULT StartRecoveryVnx(CallerContext& caller, const std::wstring& vnx_path,
                         const std::wstring& browser_appid, const std::wstring& browser_version,
                         const std::wstring& session_id, DWORD caller_proc_id,
                         ULONG_PTR* proc_handle) {
  *proc_handle = 0;
  if (!IsAbsolutePath(vnx_path) || caller_proc_id == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  if (!browser_appid.empty() && FAILED(hr = CheckGuid(browser_appid))) return hr;
  std::string version;
  if (!NarrowAsciiVersion(browser_version, &version) || !base::DottedVersion(version).IsValid()) {
    return E_INVALIDARG;
  }
  if (FAILED(hr = CheckGuid(session_id))) return hr;

  base::ProcessCommandLine switches;
  if (!browser_appid.empty()) switches.AppendSwitch("appguid", browser_appid);
  switches.AppendSwitch("browser-version", browser_version);
  switches.AppendSwitch("sessionid", session_id);
  switches.AppendSwitch("system");

  base::FsPath recovery_directory;
  if (FAILED(hr = ResolveRecoveryDirectory(&recovery_directory))) return hr;
  const std::vector<uint8_t> key_hash(RecoveryKeyHash().begin(), RecoveryKeyHash().end());
  const std::vector<uint8_t> required[] = {key_hash};
  return VerifyUnpackAndLaunchVnx(caller, base::FsPath(vnx_path), switches,
                                  vnx_file::kWithPublisherProof, required, recovery_directory,
                                  kRecoveryProgramName, caller_proc_id, proc_handle);
}

HRESULT VerifyUnpackAndLaunchVnx(CallerContext& caller, const base::FsPath& vnx_path,
                                 const base::ProcessCommandLine& switches,
                                 vnx_file::VnxFormat format,
                                 std::span<const std::vector<uint8_t>> required_key_hashes,
                                 const base::FsPath& recovery_directory,
                                 const std::wstring& program_name, DWORD caller_proc_id,
                                 ULONG_PTR* proc_handle) {
  *proc_handle = 0;
  base::OwnedProcess caller_process;
  {
    ScopedCallerImpersonation impersonation(caller);
    if (FAILED(impersonation.hr())) return impersonation.hr();
    caller_process = base::OwnedProcess::Open(caller_proc_id, PROCESS_DUP_HANDLE);
    if (!caller_process.IsValid()) return LastErrorHresult();
  }

  // The holders are declared before the handles: a holder deletes its
  // folder on return only after the handles in it are closed.
  base::OwnedTempDirectory verification;
  base::OwnedTempDirectory launch;
  base::OwnedHandle held_folder;
  base::File held_program;
  base::FsPath folder;
  if (!base::CreateDirectory(recovery_directory)) return LastErrorHresult();
  HRESULT hr = CreateHeldWorkFolder(recovery_directory, &folder, &held_folder);
  if (FAILED(hr)) return hr;
  if (!verification.Set(folder)) return LastErrorHresult();
  // A program at a longer path cannot be started: nothing is unpacked for it.
  if (folder.Append(program_name).value().size() >= MAX_PATH) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  std::vector<uint8_t> program_digest;
  hr = CopyVerifyAndUnpack(caller, vnx_path, format, required_key_hashes, folder, program_name,
                           &program_digest);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = internal::HandOverFolder(verification, launch, held_folder))) return hr;

  const base::FsPath program = launch.path().Append(program_name);
  if (FAILED(hr = HoldUnpackedProgram(program, program_digest, kRecoveryVerificationFailed,
                                      &held_program))) {
    return hr;
  }
  base::ProcessCommandLine command_line(program);
  command_line.AppendArguments(switches, /*include_program=*/false);
  base::ProcessLaunchOptions options;
  base::GetTempDir(&options.current_directory);
  options.feedback_cursor_off = true;
  const base::OwnedProcess started = base::LaunchProcessForCommandLine(command_line, options);
  if (!started.IsValid()) return LastErrorHresult();
  held_program.Close();
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), started.Handle(), caller_process.Handle(),
                         &duplicate, kCallerProcessAccess, FALSE, 0)) {
    const HRESULT duplication_hr = LastErrorHresult();
    // A program started with the service's rights must not outlive a call
    // that failed, nor run from a folder that is being deleted.
    started.Terminate(static_cast<uint32_t>(duplication_hr), /*wait=*/true);
    return duplication_hr;
  }
  // The folder stays until the purge at the next server start. Nothing is
  // recorded for deletion at reboot: a path recorded now could lead through
  // a link planted later, and the deletion runs as SYSTEM.
  launch.Take();
  *proc_handle = reinterpret_cast<ULONG_PTR>(duplicate);
  return S_OK;
}

HRESULT ResolveRecoveryDirectory(base::FsPath* directory) {
  base::FsPath exe_directory;
  if (!base::PathService::Get(base::kDirExe, &exe_directory)) return LastErrorHresult();
  *directory = exe_directory.DirName().DirName().Append(kRecoveryDirectoryName);
  return S_OK;
}

HRESULT PurgeRecoveryDirectory() {
  base::FsPath directory;
  const HRESULT hr = ResolveRecoveryDirectory(&directory);
  if (FAILED(hr)) return hr;
  // Never through a link: what it points at may be anywhere, and the purge
  // runs as SYSTEM. Held without delete sharing, the folder cannot be
  // swapped for one while it is purged.
  if (IsLinkOrMissing(directory)) return S_OK;
  const base::OwnedHandle held(::CreateFileW(
      directory.value().c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held.IsValid() || IsLinkOrMissing(directory)) return S_OK;
  // The extended form reaches entries whose paths are MAX_PATH units or
  // longer, such as those a deep install leaves.
  base::DirectoryWalker walker(ExtendedLengthPath(directory), /*recursive=*/false,
                               base::DirectoryWalker::kFiles | base::DirectoryWalker::kDirectories);
  for (base::FsPath entry = walker.Next(); !entry.empty(); entry = walker.Next()) {
    base::DeletePathRecursively(entry);
  }
  return S_OK;
}

void ScheduleDirectoryDeletionAtReboot(const base::FsPath& directory) {
  {
    base::DirectoryWalker files(directory, /*recursive=*/false, base::DirectoryWalker::kFiles);
    for (base::FsPath file = files.Next(); !file.empty(); file = files.Next()) {
      base::DeleteFileAfterReboot(file);
    }
  }
  {
    base::DirectoryWalker folders(directory, /*recursive=*/false,
                                  base::DirectoryWalker::kDirectories);
    for (base::FsPath folder = folders.Next(); !folder.empty(); folder = folders.Next()) {
      // A link is marked itself, never walked: what it points at may be
      // anywhere, and the deletion runs as SYSTEM.
      if (IsLinkOrUnreadable(folder, folders.GetInfo())) {
        base::DeleteFileAfterReboot(folder);
      } else {
        ScheduleDirectoryDeletionAtReboot(folder);
      }
    }
  }
  base::DeleteFileAfterReboot(directory);
}

namespace internal {

HRESULT HandOverFolder(base::OwnedTempDirectory& from, base::OwnedTempDirectory& to,
                       base::OwnedHandle& held) {
  const base::FsPath folder = from.Take();
  if (to.Set(folder)) return S_OK;
  const HRESULT hr = LastErrorHresult();
  LOG(WARNING);
  // The folder cannot be deleted while it is held.
  held.Close();
  // Owned by neither holder now; without a folder of its own the launch
  // would look the program up by its bare name.
  base::DeletePathRecursively(folder);
  return hr;
}

}  // namespace internal

}  // namespace lifthost
