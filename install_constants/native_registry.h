// Registry reads through ntdll's native interface, with the WOW64 registry
// redirection applied by the reader itself (the native interface does none).
//
// Used at start-up for the updater's values; nothing here writes.

#ifndef INSTALL_CONSTANTS_NATIVE_REGISTRY_H_
#define INSTALL_CONSTANTS_NATIVE_REGISTRY_H_

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace install_constants {

// The root a path is relative to.
enum class NativeRoot : int {
  // HKLM when the process's command line begins in a Program Files folder,
  // else the current user.
  kByInstallLocation = 0,
  kLocalMachine = 1,
  kCurrentUser = 2,
};

// Reads the REG_SZ or REG_EXPAND_SZ value `value_name` of `subkey` under
// `root` into `value` (the text up to its first NUL; environment variables
// are not expanded). `access` carries the view flags, KEY_WOW64_32KEY or
// KEY_WOW64_64KEY. False, leaving `value` alone, on any failure.
bool QueryNativeStringValue(NativeRoot root, ACCESS_MASK access, const wchar_t* subkey,
                            const wchar_t* value_name, std::wstring* value);

namespace internal {

// The longest subkey, in characters, that `OpenNativeKey` takes.
inline constexpr size_t kMaxSubkeyLength = 255;

// Looks up the native functions and records the current user's key path,
// whether the command line begins in Program Files and whether the process
// runs under WOW64. Once it has succeeded it does nothing; a failure leaves
// the interface unloaded, so the next call tries again.
bool LoadNativeRegistryApi();

// Opens `subkey` (normalised and redirected) under `root` with `access`.
// `status`, when given, receives NtOpenKeyEx's status; a subkey that is too
// long or an interface that does not load fails before that call and leaves
// it alone. Close the key with `CloseNativeKey`.
bool OpenNativeKey(NativeRoot root, const wchar_t* subkey, ACCESS_MASK access, HANDLE* key,
                   NTSTATUS* status);
void CloseNativeKey(HANDLE key);

// Reads value `value_name` of `key`: its type and data bytes.
bool QueryNativeValue(HANDLE key, const wchar_t* value_name, ULONG* type,
                      std::vector<uint8_t>* bytes);

// Removes trailing and then leading "\" and collapses each inner run of "\".
void NormalizeSubkeyPath(std::wstring* path);

// Inserts "WOW6432Node" where WOW64 would redirect `path` under `root` for a
// key opened with `access`. `root` is resolved (not kByInstallLocation).
void InsertWow64Node(NativeRoot root, ACCESS_MASK access, std::wstring* path);

// "\Registry\Machine\" or the current user's key path with "\" appended.
// Empty for the current user while the interface is not loaded.
std::wstring RootKeyPrefix(NativeRoot root);

// Makes `buffer` whole UTF-16 units that end in a NUL unit.
void NormalizeWideValueBuffer(std::vector<uint8_t>* buffer);

// What the loader recorded; empty or false while not loaded.
std::wstring CurrentUserSidForTesting();
bool CommandLineInProgramFilesForTesting();

}  // namespace internal
}  // namespace install_constants

#endif  // INSTALL_CONSTANTS_NATIVE_REGISTRY_H_
