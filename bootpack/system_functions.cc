// Run-time binding of the system libraries the installer stub uses.

#include "bootpack/system_functions.h"

#include "bootpack/bounded_text.h"

namespace bootpack {
namespace {

// Zero until advapi32 is bound; set once on the stub's one thread.
AdvapiFunctions g_advapi;
// Advapi and Ntdll test these flags before using the tables. A failed bind leaves them false, so
// the next call binds again.
bool g_advapi_bound = false;
NtdllFunctions g_ntdll;
bool g_ntdll_bound = false;

// Fills only the caller's local table. Advapi copies it into g_advapi after success, so a partly
// bound table is never published.
bool BindAdvapi(AdvapiFunctions* functions) {
  const HMODULE module = LoadSystemLibrary(L"advapi32.dll");
  if (module == nullptr) return false;
  // Once bound, the library stays loaded for the life of the process.
  functions->reg_open_key_ex = LookUpFunction<decltype(&::RegOpenKeyExW)>(module, "RegOpenKeyExW");
  functions->reg_query_value_ex =
      LookUpFunction<decltype(&::RegQueryValueExW)>(module, "RegQueryValueExW");
  functions->reg_set_value_ex =
      LookUpFunction<decltype(&::RegSetValueExW)>(module, "RegSetValueExW");
  functions->reg_close_key = LookUpFunction<decltype(&::RegCloseKey)>(module, "RegCloseKey");
  functions->open_process_token =
      LookUpFunction<decltype(&::OpenProcessToken)>(module, "OpenProcessToken");
  functions->get_token_information =
      LookUpFunction<decltype(&::GetTokenInformation)>(module, "GetTokenInformation");
  functions->convert_sid_to_string_sid =
      LookUpFunction<decltype(functions->convert_sid_to_string_sid)>(module,
                                                                     "ConvertSidToStringSidW");
  functions->convert_string_security_descriptor =
      LookUpFunction<decltype(functions->convert_string_security_descriptor)>(
          module, "ConvertStringSecurityDescriptorToSecurityDescriptorW");
  // Looked up by this export name; the field's declared type gives the signature it is called
  // with.
  functions->gen_random =
      LookUpFunction<decltype(functions->gen_random)>(module, "SystemFunction036");
  const bool complete = functions->reg_open_key_ex && functions->reg_query_value_ex &&
                        functions->reg_set_value_ex && functions->reg_close_key &&
                        functions->open_process_token && functions->get_token_information &&
                        functions->convert_sid_to_string_sid &&
                        functions->convert_string_security_descriptor && functions->gen_random;
  // FreeLibrary comes before SetLastError so that the error the caller reads is
  // ERROR_PROC_NOT_FOUND, not whatever FreeLibrary leaves.
  if (!complete) {
    ::FreeLibrary(module);
    ::SetLastError(ERROR_PROC_NOT_FOUND);
  }
  return complete;
}

bool BindNtdll(NtdllFunctions* functions) {
  // Mapped into every process by the system itself: nothing to load, and no
  // other copy can stand in for it.
  const HMODULE module = ::GetModuleHandleW(L"ntdll.dll");
  // GetModuleHandleW takes no reference on the module, so a missing function below has nothing to
  // free.
  if (module == nullptr) return false;
  functions->nt_create_file = LookUpFunction<decltype(&::NtCreateFile)>(module, "NtCreateFile");
  functions->dos_path_to_nt_path = LookUpFunction<decltype(&::RtlDosPathNameToNtPathName_U)>(
      module, "RtlDosPathNameToNtPathName_U");
  functions->free_unicode_string =
      LookUpFunction<decltype(&::RtlFreeUnicodeString)>(module, "RtlFreeUnicodeString");
  functions->status_to_error =
      LookUpFunction<decltype(&::RtlNtStatusToDosError)>(module, "RtlNtStatusToDosError");
  const bool complete = functions->nt_create_file && functions->dos_path_to_nt_path &&
                        functions->free_unicode_string && functions->status_to_error;
  if (!complete) ::SetLastError(ERROR_PROC_NOT_FOUND);
  return complete;
}

}  // namespace

HMODULE LoadSystemLibrary(const wchar_t* file_name) {
  wchar_t path[kMaxPathUnits];
  // GetSystemDirectoryW returns 0 on failure. When the buffer is too small it returns the size it
  // needs, counting the terminator, which is never less than kMaxPathUnits. That is why the next
  // test treats length >= kMaxPathUnits as not fitting.
  const UINT length = ::GetSystemDirectoryW(path, kMaxPathUnits);
  if (length == 0) return nullptr;
  // Each append that returns false is treated as the path not fitting, so only a complete
  // system-folder path is ever loaded.
  if (length >= kMaxPathUnits || !BoundedStrAppend(path, kMaxPathUnits, L"\\") ||
      !BoundedStrAppend(path, kMaxPathUnits, file_name)) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  // The altered search path finds the library's own imports beside it.
  return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The first successful call binds and caches. Later calls return the same pointer without looking
// anything up.
const AdvapiFunctions* Advapi() {
  if (g_advapi_bound) return &g_advapi;
  AdvapiFunctions functions;
  // On failure neither g_advapi nor the flag changes, and the last error is whatever BindAdvapi
  // set.
  if (!BindAdvapi(&functions)) return nullptr;
  g_advapi = functions;
  g_advapi_bound = true;
  return &g_advapi;
}

// Same pattern as Advapi: the table is bound into a local copy and published only when every
// function was found.
const NtdllFunctions* Ntdll() {
  if (g_ntdll_bound) return &g_ntdll;
  NtdllFunctions functions;
  if (!BindNtdll(&functions)) return nullptr;
  g_ntdll = functions;
  g_ntdll_bound = true;
  return &g_ntdll;
}

}  // namespace bootpack
