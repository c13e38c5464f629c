/*
 * Expands the policy's path text. It strips one matching pair of enclosing quotes, then replaces
 * folder variables, the user name, the machine name and the session client and station names, in
 * that order. Each step first checks whether its variables occur at all, except the folder step,
 * which always loads its library. Each step loads its system library from System32 and resolves
 * its function at run time; a missing function skips the step. Only the first occurrence of each
 * variable is replaced.
 */
#include "toastgate/policy_path_variables.h"

#include <windows.h>
#include <wtsapi32.h>

#include <string_view>

#include "base/win/owned_library.h"

namespace toastgate {
namespace {

using SHGetSpecialFolderPathWFunction = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
using GetUserNameWFunction = BOOL(WINAPI*)(LPWSTR, LPDWORD);
using WTSQuerySessionInformationWFunction = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*,
                                                          DWORD*);
using WTSFreeMemoryFunction = void(WINAPI*)(PVOID);

// Pairs a variable's text with the folder id passed to SHGetSpecialFolderPathW.
struct FolderVariable {
  const wchar_t* name;
  int csidl;
};

// In the order they are replaced.
constexpr FolderVariable kFolderVariables[] = {
    {L"${windows}", 0x24},   {L"${program_files}", 0x26},  {L"${global_app_data}", 0x23},
    {L"${profile}", 0x28},   {L"${local_app_data}", 0x1C}, {L"${roaming_app_data}", 0x1A},
    {L"${documents}", 0x05},
};
constexpr wchar_t kUserName[] = L"${user_name}";
constexpr wchar_t kMachineName[] = L"${machine_name}";
constexpr wchar_t kClientName[] = L"${client_name}";
constexpr wchar_t kSessionName[] = L"${session_name}";
constexpr DWORD kFolderBufferLength = MAX_PATH;

base::OwnedLibrary LoadSystemLibrary(const wchar_t* name) {
  // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the search to the system folder, so a DLL of the same name
  // beside the executable is not loaded.
  return base::OwnedLibrary(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// Replaces the first occurrence of `variable` in `text` with `value`.
void ReplaceFirst(std::wstring* text, std::wstring_view variable, std::wstring_view value) {
  const size_t position = text->find(variable);
  if (position != std::wstring::npos) text->replace(position, variable.size(), value);
}

void SubstituteFolders(std::wstring* text) {
  base::OwnedLibrary shell32 = LoadSystemLibrary(L"shell32.dll");
  const auto get_folder =
      shell32.GetFunction<SHGetSpecialFolderPathWFunction>("SHGetSpecialFolderPathW");
  if (get_folder == nullptr) return;
  for (const FolderVariable& variable : kFolderVariables) {
    const std::wstring_view name(variable.name);
    const size_t position = text->find(name);
    if (position == std::wstring::npos) continue;
    wchar_t buffer[kFolderBufferLength] = {};
    std::wstring folder;
    // A failed lookup leaves folder empty, so the variable is removed rather than kept as text.
    if (get_folder(nullptr, buffer, variable.csidl, FALSE)) folder = buffer;
    // "${local_app_data}\x" must not give a doubled separator.
    const size_t after = position + name.size();
    if (!folder.empty() && folder.back() == L'\\' && after < text->size() &&
        (*text)[after] == L'\\') {
      folder.pop_back();
    }
    text->replace(position, name.size(), folder);
  }
}

void SubstituteUserName(std::wstring* text) {
  if (text->find(kUserName) == std::wstring::npos) return;
  base::OwnedLibrary advapi32 = LoadSystemLibrary(L"advapi32.dll");
  const auto get_user_name = advapi32.GetFunction<GetUserNameWFunction>("GetUserNameW");
  if (get_user_name == nullptr) return;
  DWORD length = 0;
  // Called with no buffer only to learn the needed length; a length of 0 means even that query
  // failed.
  get_user_name(nullptr, &length);
  if (length == 0) return;
  std::wstring name(length, L'\0');
  if (!get_user_name(name.data(), &length)) return;
  // The reported length includes the terminating null, so the name is cut at the first null.
  name.resize(::wcsnlen(name.c_str(), name.size()));
  ReplaceFirst(text, kUserName, name);
}

void SubstituteMachineName(std::wstring* text) {
  if (text->find(kMachineName) == std::wstring::npos) return;
  DWORD length = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &length);
  if (length == 0) return;
  std::wstring name(length, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &length)) return;
  // On success the length counts the characters written without the terminator, so no trimming is
  // needed here.
  name.resize(length);
  ReplaceFirst(text, kMachineName, name);
}

void SubstituteSessionValues(std::wstring* text) {
  if (text->find(kClientName) == std::wstring::npos &&
      text->find(kSessionName) == std::wstring::npos) {
    return;
  }
  base::OwnedLibrary wtsapi32 = LoadSystemLibrary(L"wtsapi32.dll");
  const auto query =
      wtsapi32.GetFunction<WTSQuerySessionInformationWFunction>("WTSQuerySessionInformationW");
  const auto free_memory = wtsapi32.GetFunction<WTSFreeMemoryFunction>("WTSFreeMemory");
  if (query == nullptr || free_memory == nullptr) return;
  const struct {
    const wchar_t* variable;
    WTS_INFO_CLASS info_class;
  } kSessionVariables[] = {{kClientName, WTSClientName}, {kSessionName, WTSWinStationName}};
  for (const auto& session_variable : kSessionVariables) {
    if (text->find(session_variable.variable) == std::wstring::npos) continue;
    LPWSTR value = nullptr;
    DWORD bytes = 0;
    // Queries the current session on the local server. A failed query or a null value leaves that
    // variable as text.
    if (!query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, session_variable.info_class, &value,
               &bytes)) {
      continue;
    }
    if (value != nullptr) {
      ReplaceFirst(text, session_variable.variable, value);
      // The value is copied into text by the replace, so the query's buffer is released right
      // after.
      free_memory(value);
    }
  }
}

}  // namespace

std::wstring SubstitutePathVariables(std::wstring policy) {
  if (policy.empty()) return policy;
  const wchar_t first = policy.front();
  // Quotes are stripped only when there are at least two characters and the first and last are the
  // same quote mark. A lone quote or a mismatched pair stays.
  if (policy.size() >= 2 && (first == L'"' || first == L'\'') && policy.back() == first) {
    policy = policy.substr(1, policy.size() - 2);
  }
  SubstituteFolders(&policy);
  SubstituteUserName(&policy);
  SubstituteMachineName(&policy);
  SubstituteSessionValues(&policy);
  return policy;
}

}  // namespace toastgate
