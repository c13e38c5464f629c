// The keys of the path service and the two providers that answer them.
//
// The key numbers are an interface: callers pass them as plain integers.

#ifndef BASE_FILES_BASE_PATHS_H_
#define BASE_FILES_BASE_PATHS_H_

#include <cstdint>

#include "base/files/fs_path.h"

namespace base {

enum BasePathKey : int {
  // The executable file, and the file of the module holding this code.
  kFileExe = 1,
  kFileModule = 2,
  // Their folders.
  kDirExe = 3,
  kDirModule = 4,
  kDirAssets = 5,
  kDirTemp = 6,
  kDirHome = 7,
  kDirUserDesktop = 8,
  // The current folder; never cached.
  kDirCurrent = 9,
  // Two levels above kDirExe.
  kDirSourceRoot = 10,
  kDirGenTestDataRoot = 11,
  // kDirSourceRoot\base\test\data, when it exists.
  kDirTestData = 12,

  kDirWindows = 101,
  kDirSystem = 102,
  kDirProgramFiles = 103,
  kDirProgramFilesX86 = 104,
  kDirProgramFiles6432 = 105,
  kDirIeInternetCache = 106,
  kDirCommonStartMenu = 107,
  kDirStartMenu = 108,
  kDirCommonStartup = 109,
  kDirUserStartup = 110,
  kDirRoamingAppData = 111,
  kDirLocalAppData = 112,
  kDirCommonAppData = 113,
  kDirAppShortcuts = 114,
  kDirCommonDesktop = 115,
  kDirUserQuickLaunch = 116,
  kDirTaskBarPins = 117,
  kDirImplicitAppShortcuts = 118,
  kDirWindowsFonts = 119,
};

// The processor architecture of the machine (not of the process).
enum class ProcessorArchitecture : int32_t {
  kX86 = 0,
  kX64 = 1,
  kIa64 = 2,
  kArm64 = 3,
  kOther = 4,
};

// Read once per process.
ProcessorArchitecture GetNativeProcessorArchitecture();

// Answers the Windows keys: the executable and module files, the desktop,
// kDirSourceRoot and the keys of 100 and above.
bool BasePathProvider(int key, FsPath* path);
// Answers the keys built from others: folders of files, temporary and home
// folders, the test data folder.
bool BasePathProviderCommon(int key, FsPath* path);

namespace internal {

// The file of `module` (an HMODULE; null for the executable) read through
// `buffer` of `units` units; false, with ERROR_INSUFFICIENT_BUFFER, when the
// name does not fit whole. Keys 1 and 2 use a buffer of 260 units.
bool ModuleFileWithin(void* module, wchar_t* buffer, uint32_t units, FsPath* path);

}  // namespace internal

}  // namespace base

#endif  // BASE_FILES_BASE_PATHS_H_
