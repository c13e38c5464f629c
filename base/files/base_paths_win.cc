/*
 * Answers path-service keys on Windows. BasePathProvider resolves the executable and module files
 * and the system and shell folders through kernel and shell calls. BasePathProviderCommon builds
 * folders from the answers for other keys. Both return false for any key they do not handle.
 * Derived keys such as the source root, quick launch and test data call back into
 * PathService::Get, so they succeed only when their base key resolves. The native processor
 * architecture is read once and kept for the life of the process.
 */
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <initializer_list>

#include "base/files/base_paths.h"
#include "base/files/file_util.h"
#include "base/files/path_service.h"
#include "base/win/windows_version.h"

// The linker places this header at the start of the image holding this code, so its address serves
// as that module's HMODULE.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {
namespace {

// Size of the buffers the system calls fill.
constexpr DWORD kPathUnits = MAX_PATH;

// {A3918781-E5F2-4890-B3D9-A7E54332328C}: the application shortcuts folder.
constexpr GUID kAppShortcutsFolder = {
    0xA3918781, 0xE5F2, 0x4890, {0xB3, 0xD9, 0xA7, 0xE5, 0x43, 0x32, 0x32, 0x8C}};

// Uses a fixed MAX_PATH buffer, so a longer module path makes ModuleFileWithin fail instead of
// returning a cut name.
bool GetModuleFile(HMODULE module, FsPath* path) {
  wchar_t buffer[kPathUnits];
  return internal::ModuleFileWithin(module, buffer, kPathUnits, path);
}

// SHGetFolderPathW fills a caller buffer of MAX_PATH units, which kPathUnits supplies. On a
// failing HRESULT, `path` is left untouched.
bool GetCsidlFolder(int csidl, FsPath* path) {
  wchar_t buffer[kPathUnits];
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, 0, buffer))) return false;
  *path = FsPath(buffer);
  return true;
}

// The caller must free the returned string whether or not the call succeeded, so it is freed on
// every path. CoTaskMemFree accepts null.
bool GetKnownFolder(const GUID& id, FsPath* path) {
  wchar_t* text = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &text);
  const bool found = SUCCEEDED(result) && text != nullptr;
  if (found) *path = FsPath(text);
  ::CoTaskMemFree(text);
  return found;
}

// The path of `key` joined with the given names.
bool GetBelow(int key, std::initializer_list<const wchar_t*> names, FsPath* path) {
  FsPath base;
  if (!PathService::Get(key, &base)) return false;
  // Each name is one component: {L"a", L"b"} on C:\x gives C:\x\a\b. `path` is written only when
  // the base key resolves.
  for (const wchar_t* name : names) base = base.Append(name);
  *path = base;
  return true;
}

// Uses the native information, so a 32-bit process on a 64-bit machine still reports the machine's
// architecture. Any value not listed maps to kOther.
ProcessorArchitecture ReadNativeProcessorArchitecture() {
  SYSTEM_INFO info;
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
      return ProcessorArchitecture::kX86;
    case PROCESSOR_ARCHITECTURE_AMD64:
      return ProcessorArchitecture::kX64;
    case PROCESSOR_ARCHITECTURE_IA64:
      return ProcessorArchitecture::kIa64;
    case PROCESSOR_ARCHITECTURE_ARM64:
      return ProcessorArchitecture::kArm64;
    default:
      return ProcessorArchitecture::kOther;
  }
}

}  // namespace

namespace internal {

// GetModuleFileNameW returns the units copied, without the terminator. When the name does not fit,
// it cuts the name and returns `units`, hence the >= test below. With 260 units, a 300-unit name
// returns 260 and is refused.
bool ModuleFileWithin(void* module, wchar_t* buffer, uint32_t units, FsPath* path) {
  const DWORD length = ::GetModuleFileNameW(static_cast<HMODULE>(module), buffer, units);
  if (length == 0) return false;
  // A name that fills the buffer was cut: a shorter path is some other file.
  if (length >= units) {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  *path = FsPath(WideSpan(buffer, length));
  return true;
}

}  // namespace internal

// The function-local static is initialized once, even when first calls race, and is never read
// again afterwards.
ProcessorArchitecture GetNativeProcessorArchitecture() {
  static const ProcessorArchitecture architecture = ReadNativeProcessorArchitecture();
  return architecture;
}

bool BasePathProvider(int key, FsPath* path) {
  switch (key) {
    case kFileExe:
      return GetModuleFile(nullptr, path);
    case kFileModule:
      return GetModuleFile(reinterpret_cast<HMODULE>(&__ImageBase), path);
    case kDirUserDesktop:
      return GetCsidlFolder(CSIDL_DESKTOPDIRECTORY, path);
    // Goes two folders up from the executable's folder: C:\src\out\Debug gives C:\src.
    case kDirSourceRoot: {
      FsPath exe_dir;
      if (!PathService::Get(kDirExe, &exe_dir)) return false;
      *path = exe_dir.DirName().DirName();
      return true;
    }
    case kDirWindows:
    case kDirSystem: {
      wchar_t buffer[kPathUnits];
      // Both calls return the length without the terminator, or the size needed when the buffer is
      // too small. The needed size is at least kPathUnits, so that case fails instead of yielding
      // a partial name.
      const UINT length = key == kDirWindows ? ::GetWindowsDirectoryW(buffer, kPathUnits)
                                             : ::GetSystemDirectoryW(buffer, kPathUnits);
      if (length == 0 || length >= kPathUnits) return false;
      *path = FsPath(WideSpan(buffer, length));
      return true;
    }
    case kDirProgramFiles:
    // kDirProgramFiles6432 asks for the same CSIDL as kDirProgramFiles here.
    case kDirProgramFiles6432:
      return GetCsidlFolder(CSIDL_PROGRAM_FILES, path);
    case kDirProgramFilesX86:
      // A non-x86 machine has a separate 32-bit program folder. On x86 there is only one, so the
      // plain folder is returned.
      return GetCsidlFolder(GetNativeProcessorArchitecture() != ProcessorArchitecture::kX86
                                ? CSIDL_PROGRAM_FILESX86
                                : CSIDL_PROGRAM_FILES,
                            path);
    case kDirIeInternetCache:
      return GetCsidlFolder(CSIDL_INTERNET_CACHE, path);
    case kDirCommonStartMenu:
      return GetCsidlFolder(CSIDL_COMMON_PROGRAMS, path);
    case kDirStartMenu:
      return GetCsidlFolder(CSIDL_PROGRAMS, path);
    case kDirCommonStartup:
      return GetCsidlFolder(CSIDL_COMMON_STARTUP, path);
    case kDirUserStartup:
      return GetCsidlFolder(CSIDL_STARTUP, path);
    case kDirRoamingAppData:
      return GetCsidlFolder(CSIDL_APPDATA, path);
    case kDirLocalAppData:
      return GetCsidlFolder(CSIDL_LOCAL_APPDATA, path);
    case kDirCommonAppData:
      return GetCsidlFolder(CSIDL_COMMON_APPDATA, path);
    case kDirAppShortcuts:
      // Windows 7 and earlier get false without the known folder being queried.
      if (GetWindowsVersion() <= WindowsVersion::kWin7) return false;
      return GetKnownFolder(kAppShortcutsFolder, path);
    case kDirCommonDesktop:
      return GetCsidlFolder(CSIDL_COMMON_DESKTOPDIRECTORY, path);
    case kDirUserQuickLaunch:
      // Built on kDirRoamingAppData, so it fails when that folder does. The two task-bar keys
      // below build on this key in turn.
      return GetBelow(kDirRoamingAppData, {L"Microsoft", L"Internet Explorer", L"Quick Launch"},
                      path);
    case kDirTaskBarPins:
      return GetBelow(kDirUserQuickLaunch, {L"User Pinned", L"TaskBar"}, path);
    case kDirImplicitAppShortcuts:
      return GetBelow(kDirUserQuickLaunch, {L"User Pinned", L"ImplicitAppShortcuts"}, path);
    case kDirWindowsFonts:
      return GetCsidlFolder(CSIDL_FONTS, path);
    default:
      return false;
  }
}

bool BasePathProviderCommon(int key, FsPath* path) {
  switch (key) {
    case kDirExe:
    case kDirModule:
    case kDirAssets:
    // kDirAssets and kDirGenTestDataRoot take the module file's folder, like kDirModule. Only
    // kDirExe uses the executable file.
    case kDirGenTestDataRoot: {
      FsPath file;
      if (!PathService::Get(key == kDirExe ? kFileExe : kFileModule, &file)) return false;
      *path = file.DirName();
      return true;
    }
    case kDirTemp:
      return GetTempDir(path);
    // Always reports success and takes GetHomeDir's result as it is.
    case kDirHome:
      *path = GetHomeDir();
      return true;
    case kDirTestData: {
      FsPath data;
      if (!GetBelow(kDirSourceRoot, {L"base", L"test", L"data"}, &data)) return false;
      // Reported only when the folder exists on disk, so a missing test tree gives false rather
      // than a path to nothing.
      if (!DirectoryExists(data)) return false;
      *path = data;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace base
