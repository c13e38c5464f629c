// Cabinet expansion through cabinet.dll's FDI functions.
//
// FDI reads the cabinet through the callbacks below and asks the notify
// callback where each entry goes; every entry goes to the one destination.

#include "bootpack/cabinet_expander.h"

#include <fdi.h>

#include "bootpack/bounded_text.h"
#include "bootpack/held_folder.h"
#include "bootpack/scoped_handle.h"
#include "bootpack/scoped_output_file.h"
#include "bootpack/system_functions.h"

namespace bootpack {
namespace {

// Set on the stub's one thread and kept for the life of the process.
HMODULE g_cabinet_library = nullptr;

using FdiCreateFunction = decltype(&::FDICreate);
using FdiDestroyFunction = decltype(&::FDIDestroy);
using FdiCopyFunction = decltype(&::FDICopy);

// The open flags FDI passes to its open callback (the C runtime's values).
constexpr int kOpenWriteOnly = 0x1;
constexpr int kOpenReadWrite = 0x2;
constexpr int kOpenCreate = 0x100;

// The attributes an entry may carry over: read-only, hidden, system, archive.
constexpr DWORD kKeptAttributes = 0x27;

// What the notify callback works on during one expansion.
struct ExpansionContext {
  const wchar_t* destination_path;
  // Holds the destination's folder; null when the path is used as it is.
  const HeldFolder* folder = nullptr;
  ScopedOutputFile destination;
  // An entry was written and closed.
  bool succeeded = false;
  // The destination was created at least once, so a failure must remove it.
  bool created = false;
};

// Text on the process heap, freed with its owner.
template <typename Unit>
class HeapText {
 public:
  HeapText() = default;
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  ~HeapText() { Free(); }

  // Makes room for `count` units, dropping what was held; false when the
  // heap has none.
  bool Allocate(size_t count) {
    Free();
    text_ = static_cast<Unit*>(::HeapAlloc(::GetProcessHeap(), 0, count * sizeof(Unit)));
    return text_ != nullptr;
  }
  Unit* get() const { return text_; }

 private:
  void Free() {
    if (text_ != nullptr) ::HeapFree(::GetProcessHeap(), 0, text_);
    text_ = nullptr;
  }

  Unit* text_ = nullptr;
};

HANDLE ToHandle(INT_PTR file) { return reinterpret_cast<HANDLE>(file); }

// Terminated UTF-8 of `length` units of `text`; false when they do not
// convert (an empty text does not either).
bool ToUtf8(const wchar_t* text, int length, HeapText<char>* utf8) {
  const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0,
                                          nullptr, nullptr);
  if (bytes <= 0 || !utf8->Allocate(static_cast<size_t>(bytes) + 1)) return false;
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, utf8->get(), bytes,
                            nullptr, nullptr) != bytes) {
    return false;
  }
  utf8->get()[bytes] = '\0';
  return true;
}

// Terminated UTF-16 of terminated UTF-8; false when it does not convert.
bool ToWide(const char* text, HeapText<wchar_t>* wide) {
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (units <= 0 || !wide->Allocate(static_cast<size_t>(units))) return false;
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->get(), units) ==
         units;
}

void* DIAMONDAPI CabinetAlloc(ULONG size) { return ::HeapAlloc(::GetProcessHeap(), 0, size); }

void DIAMONDAPI CabinetFree(void* block) { ::HeapFree(::GetProcessHeap(), 0, block); }

INT_PTR DIAMONDAPI CabinetOpen(char* path, int flags, int /*mode*/) {
  HeapText<wchar_t> wide_path;
  if (!ToWide(path, &wide_path)) return reinterpret_cast<INT_PTR>(INVALID_HANDLE_VALUE);
  DWORD access = GENERIC_READ;
  if (flags & kOpenReadWrite) {
    access = GENERIC_READ | GENERIC_WRITE;
  } else if (flags & kOpenWriteOnly) {
    access = GENERIC_WRITE;
  }
  const DWORD disposition = (flags & kOpenCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
  const HANDLE file = ::CreateFileW(wide_path.get(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<INT_PTR>(file);
}

UINT DIAMONDAPI CabinetRead(INT_PTR file, void* buffer, UINT count) {
  DWORD read = 0;
  if (!::ReadFile(ToHandle(file), buffer, count, &read, nullptr)) return static_cast<UINT>(-1);
  return read;
}

UINT DIAMONDAPI CabinetWrite(INT_PTR file, void* buffer, UINT count) {
  DWORD written = 0;
  if (!::WriteFile(ToHandle(file), buffer, count, &written, nullptr)) {
    return static_cast<UINT>(-1);
  }
  return written;
}

int DIAMONDAPI CabinetClose(INT_PTR file) { return ::CloseHandle(ToHandle(file)) ? 0 : -1; }

LONG DIAMONDAPI CabinetSeek(INT_PTR file, LONG distance, int origin) {
  return static_cast<LONG>(
      ::SetFilePointer(ToHandle(file), distance, nullptr, static_cast<DWORD>(origin)));
}

// Stamps the finished entry and closes FDI's handle to it.
void FinishEntry(ExpansionContext* context, const FDINOTIFICATION& notification) {
  FILE_BASIC_INFO info =
      internal::EntryBasicInfo(notification.date, notification.time, notification.attribs);
  const HANDLE file = ToHandle(notification.hf);
  // Best effort: a file without its stamp is still the right file.
  ::SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof(info));
  ::CloseHandle(file);
  context->succeeded = true;
}

INT_PTR DIAMONDAPI CabinetNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION notification) {
  auto* context = static_cast<ExpansionContext*>(notification->pv);
  switch (type) {
    case fdintCABINET_INFO:
    case fdintENUMERATE:
      return 0;
    case fdintCOPY_FILE: {
      if (!context->destination.Create(context->destination_path, context->folder)) return -1;
      context->created = true;
      // FDI writes and closes its own handle; ours keeps the file until the end.
      const HANDLE duplicate = context->destination.Duplicate();
      return duplicate == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<INT_PTR>(duplicate);
    }
    case fdintCLOSE_FILE_INFO:
      FinishEntry(context, *notification);
      return -1;
    case fdintPARTIAL_FILE:
    case fdintNEXT_CABINET:
    default:
      // Spanned cabinets are never ours: abort.
      return -1;
  }
}

// The index of the last backslash of `path`, of `length` units; -1 when
// there is none.
int FindLastBackslash(const wchar_t* path, int length) {
  int index = length - 1;
  while (index >= 0 && path[index] != L'\\') --index;
  return index;
}

}  // namespace

bool ExpandCabinetFile(const wchar_t* cabinet_path, const wchar_t* destination_path,
                       const HeldFolder* held) {
  if (g_cabinet_library == nullptr) g_cabinet_library = LoadSystemLibrary(L"cabinet.dll");
  if (g_cabinet_library == nullptr) return false;
  const auto fdi_create = LookUpFunction<FdiCreateFunction>(g_cabinet_library, "FDICreate");
  const auto fdi_destroy = LookUpFunction<FdiDestroyFunction>(g_cabinet_library, "FDIDestroy");
  const auto fdi_copy = LookUpFunction<FdiCopyFunction>(g_cabinet_library, "FDICopy");
  if (fdi_create == nullptr || fdi_destroy == nullptr || fdi_copy == nullptr) return false;
  if (cabinet_path == nullptr || destination_path == nullptr) return false;
  // FDI opens the cabinet by name: the held folder's own name, which no
  // link above it can lead elsewhere.
  wchar_t held_cabinet[kFinalPathUnits];
  if (held != nullptr) {
    if (!held->EntryFinalPath(FileNameOf(cabinet_path), held_cabinet, kFinalPathUnits)) return false;
    cabinet_path = held_cabinet;
  }

  // FDI takes the cabinet as a folder (with its backslash) and a name.
  const int length = ::lstrlenW(cabinet_path);
  const int separator = FindLastBackslash(cabinet_path, length);
  if (separator <= 0) return false;
  HeapText<char> folder;
  HeapText<char> name;
  if (!ToUtf8(cabinet_path, separator + 1, &folder) ||
      !ToUtf8(cabinet_path + separator + 1, length - separator - 1, &name)) {
    return false;
  }

  ERF error = {};
  const HFDI fdi = fdi_create(CabinetAlloc, CabinetFree, CabinetOpen, CabinetRead, CabinetWrite,
                              CabinetClose, CabinetSeek, cpuUNKNOWN, &error);
  if (fdi == nullptr) return false;
  ExpansionContext context;
  context.destination_path = destination_path;
  context.folder = held;
  const BOOL copied = fdi_copy(fdi, name.get(), folder.get(), 0, CabinetNotify, nullptr, &context);
  fdi_destroy(fdi);
  // A closed entry proves nothing when FDI failed later on: the file may be
  // cut short by a damaged block, and must not be run.
  const bool succeeded = copied && context.succeeded;
  if (!succeeded && context.created) {
    internal::DiscardDestination(&context.destination, destination_path, held);
  }
  context.destination.Close();
  return succeeded;
}

namespace internal {

FILE_BASIC_INFO EntryBasicInfo(USHORT date, USHORT time, USHORT attributes) {
  FILE_BASIC_INFO info = {};
  FILETIME local;
  FILETIME utc;
  if (::DosDateTimeToFileTime(date, time, &local) && ::LocalFileTimeToFileTime(&local, &utc)) {
    info.CreationTime.QuadPart = static_cast<LONGLONG>(
        (static_cast<ULONGLONG>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime);
  }
  info.FileAttributes = attributes & kKeptAttributes;
  return info;
}

void DiscardDestination(ScopedOutputFile* destination, const wchar_t* path,
                        const HeldFolder* folder) {
  // An entry stamped read-only refuses the delete mark.
  FILE_BASIC_INFO normal = {};
  normal.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (destination->IsOpen()) {
    ::SetFileInformationByHandle(destination->handle(), FileBasicInfo, &normal, sizeof(normal));
    if (destination->MarkDeleteOnClose()) return;
    destination->Close();
  }
  // Without a handle (a later entry's file could not be created over an
  // earlier one, which may be stamped read-only), by its name.
  if (folder == nullptr) {
    ::SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path);
    return;
  }
  ScopedHandle entry;
  if (folder->OpenEntry(FileNameOf(path), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, &entry) !=
      ERROR_SUCCESS) {
    return;
  }
  ::SetFileInformationByHandle(entry.get(), FileBasicInfo, &normal, sizeof(normal));
  MarkDeleteOnClose(entry.get());
}

HMODULE LoadedCabinetLibrary() { return g_cabinet_library; }

void UnloadCabinetLibraryForTesting() {
  if (g_cabinet_library != nullptr) ::FreeLibrary(g_cabinet_library);
  g_cabinet_library = nullptr;
}

}  // namespace internal
}  // namespace bootpack
