#include "toastgate/user_data_dir.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <cstdarg>
#include <vector>

#include "install_constants/install_details.h"
#include "install_constants/native_registry.h"
#include "toastgate/install_util.h"
#include "toastgate/policy_path_variables.h"
#include "toastgate/raw_command_line.h"

namespace toastgate {
namespace {

using install_constants::NativeRoot;

constexpr wchar_t kUserDataDirSwitch[] = L"user-data-dir";
constexpr wchar_t kUserDataDirPolicy[] = L"UserDataDir";
constexpr wchar_t kPolicyKeyPrefix[] = L"SOFTWARE\\Policies\\";
constexpr size_t kFullPathLength = MAX_PATH;
constexpr size_t kDebugMessageLength = 1024;

wchar_t g_debug_message[kDebugMessageLength];

// The "UserDataDir" policy of `mode`, HKLM before HKCU, in the process's own
// view.
bool ReadUserDataDirPolicy(const install_constants::InstallMode& mode, std::wstring* policy) {
  std::wstring key(kPolicyKeyPrefix);
  AppendProductRegistryPath(mode, false, &key);
  return install_constants::QueryNativeStringValue(NativeRoot::kLocalMachine, 0, key.c_str(),
                                                   kUserDataDirPolicy, policy) ||
         install_constants::QueryNativeStringValue(NativeRoot::kCurrentUser, 0, key.c_str(),
                                                   kUserDataDirPolicy, policy);
}

// The temporary folder, with its trailing separator; empty when it cannot
// be read whole.
std::wstring TemporaryFolder() {
  const DWORD size = ::GetTempPathW(0, nullptr);
  if (size == 0) return std::wstring();
  std::wstring folder(size + 1, L'\0');
  const DWORD length = ::GetTempPathW(size + 1, folder.data());
  if (length == 0 || length > size) return std::wstring();
  folder.resize(length);
  return folder;
}

// "<LOCALAPPDATA or temp>\Orvane\Browser<suffix>\User Data"; false when
// neither folder exists.
bool DefaultUserDataDirectory(const install_constants::InstallMode& mode, std::wstring* folder) {
  std::wstring base = ReadEnvironmentString(L"LOCALAPPDATA");
  if (base.empty()) base = TemporaryFolder();
  if (base.empty()) return false;
  if (base.back() != L'\\') base.push_back(L'\\');
  AppendProductRegistryPath(mode, true, &base);
  base.append(L"\\User Data");
  *folder = std::move(base);
  return true;
}

bool ComputeForProcess(std::wstring* folder, std::wstring* invalid_folder) {
  return ComputeUserDataDirectory(FindSwitchValue(::GetCommandLineW(), kUserDataDirSwitch),
                                  install_constants::InstallDetails::Get()->mode(), folder,
                                  invalid_folder);
}

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

namespace internal {

bool UserDataDirectoryCache::Get(std::wstring* folder, std::wstring* invalid_folder) {
  if (!computed_) {
    computed_ = true;
    // A failed computation keeps no folder, so every later call fails too.
    if (!compute_(&folder_, &invalid_folder_)) folder_.clear();
  }
  *folder = folder_;
  if (invalid_folder != nullptr) *invalid_folder = invalid_folder_;
  return !folder_.empty();
}

std::wstring LastDebugMessageForTesting() { return g_debug_message; }

}  // namespace internal

bool CachedUserDataDirectory(std::wstring* folder, std::wstring* invalid_folder) {
  // Never freed: callers may ask until the process ends.
  static internal::UserDataDirectoryCache* const cache =
      new internal::UserDataDirectoryCache(&ComputeForProcess);
  return cache->Get(folder, invalid_folder);
}

bool ComputeUserDataDirectory(const std::wstring& switch_value,
                              const install_constants::InstallMode& mode, std::wstring* folder,
                              std::wstring* invalid_folder) {
  folder->clear();
  invalid_folder->clear();
  std::wstring candidate = switch_value;
  std::wstring policy;
  if (ReadUserDataDirPolicy(mode, &policy)) candidate = SubstitutePathVariables(std::move(policy));
  while (!candidate.empty() && (candidate.back() == L'\\' || candidate.back() == L'/')) {
    candidate.pop_back();
  }

  std::wstring chosen;
  if (!candidate.empty() && RecursiveDirectoryCreate(candidate)) {
    chosen = std::move(candidate);
  } else {
    *invalid_folder = std::move(candidate);
    if (!DefaultUserDataDirectory(mode, &chosen)) return false;
  }

  wchar_t full_path[kFullPathLength];
  if (::_wfullpath(full_path, chosen.c_str(), kFullPathLength) != nullptr) *folder = full_path;
  return true;
}

bool RecursiveDirectoryCreate(const std::wstring& path) {
  // Walks up to the nearest part that exists, then creates the missing parts
  // from the top down: a path from a switch or a policy may have any number
  // of components, and they must not become stack frames. Only the lengths
  // of the missing parts are kept, deepest first.
  std::vector<size_t> missing;
  size_t length = path.size();
  for (;;) {
    const std::wstring part = path.substr(0, length);
    const DWORD attributes = ::GetFileAttributesW(part.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!IsFolder(attributes)) {
        PrintDebugMessage(L"%hs( %ls directory conflicts with an existing file. )\n",
                          "RecursiveDirectoryCreate", part.c_str());
        if (!missing.empty()) PrintDebugMessage(L"Failed to create one of the parent directories");
        return false;
      }
      PrintDebugMessage(L"%hs( %ls directory exists )\n", "RecursiveDirectoryCreate", part.c_str());
      break;
    }
    missing.push_back(length);
    if (length == 0) break;
    const size_t separator = path.find_last_of(L"\\/", length - 1);
    if (separator == std::wstring::npos) break;
    length = separator;
  }

  for (size_t index = missing.size(); index-- > 0;) {
    const std::wstring part = path.substr(0, missing[index]);
    if (::CreateDirectoryW(part.c_str(), nullptr)) continue;
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS && IsFolder(::GetFileAttributesW(part.c_str()))) continue;
    PrintDebugMessage(L"Failed to create directory %ls, last error is %d\n", part.c_str(),
                      static_cast<int>(error));
    if (index != 0) PrintDebugMessage(L"Failed to create one of the parent directories");
    return false;
  }
  return true;
}

void PrintDebugMessage(const wchar_t* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // C99 semantics: a longer text is cut and still terminated.
  __mingw_vsnwprintf(g_debug_message, kDebugMessageLength, format, arguments);
  va_end(arguments);
  g_debug_message[kDebugMessageLength - 1] = L'\0';
  ::OutputDebugStringW(g_debug_message);
}

}  // namespace toastgate
