// System libraries that the installer stub binds at run time.
//
// The stub's import table names only kernel32 and shell32; advapi32 and
// cabinet.dll are loaded on first use, always by their full path in the
// Windows system folder, so that no copy planted beside the stub or named by
// the environment can run inside an installer that may be elevated. ntdll,
// loaded in every process before its first instruction, is only looked up.

#ifndef BOOTPACK_SYSTEM_FUNCTIONS_H_
#define BOOTPACK_SYSTEM_FUNCTIONS_H_

#include <windows.h>
#include <winternl.h>

namespace bootpack {

// Loads `file_name` from the Windows system folder; null (with the last
// error set) when the path does not fit or the library does not load.
HMODULE LoadSystemLibrary(const wchar_t* file_name);

// Looks up `name` in `module` as a function of type `Function`.
template <typename Function>
Function LookUpFunction(HMODULE module, const char* name) {
  // Through a plain function pointer type, which casts to any other.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// The advapi32 functions the stub uses.
struct AdvapiFunctions {
  decltype(&::RegOpenKeyExW) reg_open_key_ex;
  decltype(&::RegQueryValueExW) reg_query_value_ex;
  decltype(&::RegSetValueExW) reg_set_value_ex;
  decltype(&::RegCloseKey) reg_close_key;
  decltype(&::OpenProcessToken) open_process_token;
  decltype(&::GetTokenInformation) get_token_information;
  BOOL(WINAPI* convert_sid_to_string_sid)(PSID sid, LPWSTR* text);
  BOOL(WINAPI* convert_string_security_descriptor)
  (LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor, PULONG size);
  BOOLEAN(WINAPI* gen_random)(PVOID buffer, ULONG length);
};

// The ntdll functions the stub uses: creating or opening a file in one step
// with the native call, which Windows' own functions cannot do for folders.
struct NtdllFunctions {
  decltype(&::NtCreateFile) nt_create_file;
  decltype(&::RtlDosPathNameToNtPathName_U) dos_path_to_nt_path;
  decltype(&::RtlFreeUnicodeString) free_unicode_string;
  decltype(&::RtlNtStatusToDosError) status_to_error;
};

// ntdll's functions, bound on the first call; null (with the last error
// set) when any is missing.
const NtdllFunctions* Ntdll();

// advapi32, bound on the first call. Null when the library or any of the
// functions is missing; the last error then says why, and every later call
// tries again.
const AdvapiFunctions* Advapi();

}  // namespace bootpack

#endif  // BOOTPACK_SYSTEM_FUNCTIONS_H_
