#include "base/files/held_deletion.h"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/location/code_location.h"
#include "base/threading/scoped_blocking_call.h"

// Not declared by the mingw-w64 headers; documented in the Windows driver
// kit and exported by ntdll.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io,
                                               PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS information_class,
                                               BOOLEAN return_single_entry,
                                               PUNICODE_STRING file_name, BOOLEAN restart_scan);

namespace base {
namespace {

// The documented FileDispositionInfoEx class, which the mingw-w64 headers
// declare only for newer targets than ours.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
// One directory entry with the longest name a volume keeps.
constexpr size_t kEntryBufferBytes = sizeof(FILE_DIRECTORY_INFORMATION) + 32768 * sizeof(wchar_t);
// The longest object name there is.
constexpr size_t kNameBufferBytes = sizeof(OBJECT_NAME_INFORMATION) + 65536;

// Keeps `first` when it is set, else takes `error`; not-found is no error.
void KeepFirstError(DWORD* first, DWORD error) {
  if (*first == 0 && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
    *first = error;
  }
}

bool IsGone(NTSTATUS status) {
  return status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound;
}

UNICODE_STRING CountedString(const std::wstring& text) {
  UNICODE_STRING counted;
  counted.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  counted.MaximumLength = counted.Length;
  counted.Buffer = const_cast<wchar_t*>(text.data());
  return counted;
}

// The system's name of what `handle` is open on, as it stands now; empty on
// failure. (GetFinalPathNameByHandleW would do, but Wine's fails past
// MAX_PATH units.) `buffer` holds the longest name there is.
std::wstring NameOf(HANDLE handle, std::vector<char>& buffer) {
  ULONG length = 0;
  const NTSTATUS status = ::NtQueryObject(handle, ObjectNameInformation, buffer.data(),
                                          static_cast<ULONG>(buffer.size()), &length);
  if (status < 0) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return std::wstring();
  }
  const auto* name = reinterpret_cast<const OBJECT_NAME_INFORMATION*>(buffer.data());
  return std::wstring(name->Name.Buffer, name->Name.Length / sizeof(wchar_t));
}

void AppendComponent(std::wstring* path, const std::wstring& name) {
  if (!path->empty() && path->back() != L'\\') path->push_back(L'\\');
  path->append(name);
}

bool QueryAttributes(HANDLE handle, DWORD* attributes) {
  FILE_BASIC_INFO basic = {};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) return false;
  *attributes = basic.FileAttributes;
  return true;
}

// Sets `attributes` on what `handle` holds (0 for none left would mean
// "unchanged"); true on success.
bool SetAttributes(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic)) != FALSE;
}

// Marks what `handle` holds for deletion when it closes, as the system
// decides it for a name that is not read-only: 0 or the Windows error.
DWORD SetDeletePending(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof(disposition))
             ? 0
             : ::GetLastError();
}

// Marks what `handle` holds for deletion when it closes: 0 or the Windows
// error. The name goes, never the file's read-only attribute: attributes
// belong to the file, which may have other names, outside the tree too.
DWORD MarkDeleted(HANDLE handle, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return SetDeletePending(handle);
  FILE_DISPOSITION_INFO_EX ignoring_read_only = {};
  ignoring_read_only.Flags =
      FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &ignoring_read_only,
                                   sizeof(ignoring_read_only))) {
    return 0;
  }
  // Without that flag (older systems, Wine), the attribute is lifted for the
  // mark alone, which is when the system checks it, and put back whatever
  // the mark gave.
  if (!SetAttributes(handle, attributes & ~FILE_ATTRIBUTE_READONLY)) return ::GetLastError();
  const DWORD error = SetDeletePending(handle);
  if (!SetAttributes(handle, attributes) && error == 0) return ::GetLastError();
  return error;
}

enum class Listing { kEntry, kEnd, kError };

// The next entry of `folder` whose name matches `pattern`; the first call on
// a folder (`restart`) starts its listing over. The handle keeps the
// position, so nothing but the current entry is held in memory however
// many entries a folder has.
Listing NextEntry(HANDLE folder, const std::wstring& pattern, bool restart,
                  std::vector<char>& buffer, std::wstring* name, DWORD* attributes,
                  DWORD* error) {
  UNICODE_STRING mask = CountedString(pattern);
  IO_STATUS_BLOCK io = {};
  const NTSTATUS status = ::NtQueryDirectoryFile(
      folder, nullptr, nullptr, nullptr, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
      FileDirectoryInformation, TRUE, restart ? &mask : nullptr, restart);
  if (status == kStatusNoMoreFiles || status == kStatusNoSuchFile) return Listing::kEnd;
  if (status < 0) {
    *error = ::RtlNtStatusToDosError(status);
    return Listing::kError;
  }
  const auto* info = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer.data());
  const size_t room = (buffer.size() - offsetof(FILE_DIRECTORY_INFORMATION, FileName)) /
                      sizeof(wchar_t);
  name->assign(info->FileName, std::min<size_t>(info->FileNameLength / sizeof(wchar_t), room));
  *attributes = info->FileAttributes;
  return Listing::kEntry;
}

// Opens `name` in `folder` to delete it: the entry itself where the system
// allows (a link is not followed), shared for reading and writing only, so
// that nobody renames or deletes it while it is held.
NTSTATUS OpenEntry(HANDLE folder, const std::wstring& name, bool listable, OwnedHandle* entry) {
  UNICODE_STRING counted = CountedString(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io = {};
  HANDLE handle = nullptr;
  const ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE |
                             (listable ? FILE_LIST_DIRECTORY | FILE_TRAVERSE : 0);
  const NTSTATUS status = ::NtCreateFile(
      &handle, access, &attributes, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (status >= 0) entry->Set(handle);
  return status;
}

// A folder being emptied: its handle (owned unless it is the caller's),
// its attributes, and the length of its path in the walk's path text.
struct Level {
  OwnedHandle owned;
  HANDLE folder;
  DWORD attributes;
  size_t path_length;
  bool listing_started;
};

// Deletes the matching entries of `root`, depth first, each folder held
// until it has been emptied and marked. Iterative: a tree as deep as a
// volume allows costs a handle and a few bytes per level, not stack.
DWORD DeleteEntries(HANDLE root, const std::wstring& pattern, bool recursive) {
  // Every entry's path is checked against the one its folder's handle
  // reaches: a folder made into a link after it was listed leads elsewhere.
  std::vector<char> name_buffer(kNameBufferBytes);
  std::wstring path = NameOf(root, name_buffer);
  if (path.empty()) return ::GetLastError() != 0 ? ::GetLastError() : ERROR_INVALID_HANDLE;
  std::vector<Level> levels;
  levels.push_back(Level{OwnedHandle(), root, 0, path.size(), false});
  std::vector<char> buffer(kEntryBufferBytes);
  DWORD first_error = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    std::wstring name;
    DWORD listed = 0;
    DWORD error = 0;
    const Listing next =
        NextEntry(level.folder, pattern, !level.listing_started, buffer, &name, &listed, &error);
    level.listing_started = true;
    if (next != Listing::kEntry) {
      if (next == Listing::kError) KeepFirstError(&first_error, error);
      const Level done = std::move(levels.back());
      levels.pop_back();
      if (!levels.empty()) path.resize(levels.back().path_length);
      // Emptied of what matched; a folder that still holds anything stays.
      if (done.owned.IsValid()) KeepFirstError(&first_error, MarkDeleted(done.folder, done.attributes));
      continue;
    }
    if (name == L"." || name == L"..") continue;
    const bool listed_folder = (listed & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (listed_folder && !recursive) continue;
    OwnedHandle entry;
    const NTSTATUS status = OpenEntry(level.folder, name, listed_folder, &entry);
    if (IsGone(status)) continue;
    if (status < 0) {
      KeepFirstError(&first_error, ::RtlNtStatusToDosError(status));
      continue;
    }
    DWORD attributes = 0;
    if (!QueryAttributes(entry.get(), &attributes)) {
      KeepFirstError(&first_error, ::GetLastError());
      continue;
    }
    const size_t folder_length = path.size();
    AppendComponent(&path, name);
    // Where the system opened a link's target (Wine does, for host links),
    // the handle is not the entry: leave it, or its target would go.
    if (NameOf(entry.get(), name_buffer) != path) {
      path.resize(folder_length);
      KeepFirstError(&first_error, listed_folder ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED);
      continue;
    }
    const bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (is_folder && !recursive) {
      path.resize(folder_length);
      continue;
    }
    if (is_folder && !is_link && listed_folder) {
      const HANDLE folder = entry.get();
      levels.push_back(Level{std::move(entry), folder, attributes, path.size(), false});
      continue;
    }
    // A file, or a link, which goes itself; a folder that came after the
    // listing is not emptied and goes only when empty.
    path.resize(folder_length);
    KeepFirstError(&first_error, MarkDeleted(entry.get(), attributes));
  }
  return first_error;
}

}  // namespace

OwnedHandle OpenFolderToEmpty(const FsPath& path, bool deletable) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE |
                       (deletable ? DELETE | FILE_WRITE_ATTRIBUTES : 0);
  OwnedHandle folder(::CreateFileW(path.value().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
  if (!folder.IsValid()) return OwnedHandle();
  DWORD attributes = 0;
  DWORD error = 0;
  if (!QueryAttributes(folder.get(), &attributes)) {
    error = ::GetLastError();
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = ERROR_DIRECTORY;
  } else {
    // Wine opens a host link's target; the path still shows the link, and,
    // the folder being held, cannot be made to show another.
    const DWORD at_path = ::GetFileAttributesW(path.value().c_str());
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || at_path == INVALID_FILE_ATTRIBUTES ||
        (at_path & FILE_ATTRIBUTE_REPARSE_POINT)) {
      error = kErrorReparsePointEncountered;
    }
  }
  if (error == 0) return folder;
  folder.Close();
  ::SetLastError(error);
  return OwnedHandle();
}

DWORD DeleteHeldFolderEntries(HANDLE folder, const std::wstring& pattern, bool recursive) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  return DeleteEntries(folder, pattern, recursive);
}

DWORD DeleteHeldFolder(HANDLE folder) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  const DWORD error = DeleteEntries(folder, L"*", true);
  if (error != 0) return error;
  DWORD attributes = 0;
  if (!QueryAttributes(folder, &attributes)) return ::GetLastError();
  return MarkDeleted(folder, attributes);
}

}  // namespace base
