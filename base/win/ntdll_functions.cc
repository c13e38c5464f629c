/*
 * Looks up ntdll.dll exports by name at run time and wraps them: a section query, a handle's
 * granted access, the thread's last NT status, and the native registry set. GetNtdllFunction is
 * the one path to ntdll and returns null when the module or the export is absent. The
 * single-function getters resolve their entry once into a function-local static, which C++
 * initialises once even under concurrent first calls. LoadNativeRegistryFunctions looks up afresh
 * on every call and writes into the caller's struct. Each caller either checks that null or passes
 * it on.
 */
#include "base/win/ntdll_functions.h"

namespace base {
namespace {

using RtlGetLastNtStatusFunction = NTSTATUS(NTAPI*)();
using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE handle, int information_class,
                                               void* information, ULONG length,
                                               ULONG* result_length);

// ntdll is mapped into every process for its whole life, so its entries
// can be kept without holding a reference.
template <typename Function>
Function GetNtdllFunction(const char* name) {
  // Only an already-loaded module is found here; nothing is loaded, so no reference is taken and
  // none needs releasing.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Null here makes every getter report its function as missing.
  if (ntdll == nullptr) return nullptr;
  // FARPROC converts to another function type only through void(*)(), which
  // GCC's -Wcast-function-type exempts.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, name)));
}

}  // namespace

NtQuerySectionFunction GetNtQuerySection() {
  // Resolved on the first call only; a missing export stays null for the life of the process and
  // is returned as is, leaving the null check to the caller.
  static const NtQuerySectionFunction function =
      GetNtdllFunction<NtQuerySectionFunction>("NtQuerySection");
  return function;
}

std::optional<ACCESS_MASK> GetGrantedAccess(HANDLE handle) {
  static const NtQueryObjectFunction query =
      GetNtdllFunction<NtQueryObjectFunction>("NtQueryObject");
  // Without NtQueryObject there is no way to read the mask, so report none rather than guessing.
  if (query == nullptr) return std::nullopt;
  // ObjectBasicInformation fills this fixed-size record; its exact size and a null result length
  // ask for that one record only.
  PUBLIC_OBJECT_BASIC_INFORMATION info = {};
  // Any failing status, such as for a handle that names nothing, maps to none, so GrantedAccess is
  // read only after a success.
  if (!NT_SUCCESS(query(handle, ObjectBasicInformation, &info, sizeof(info), nullptr))) {
    return std::nullopt;
  }
  return info.GrantedAccess;
}

NTSTATUS GetLastNtStatus() {
  static const RtlGetLastNtStatusFunction function =
      GetNtdllFunction<RtlGetLastNtStatusFunction>("RtlGetLastNtStatus");
  // A missing RtlGetLastNtStatus reads as 0, the success status, rather than as some error.
  return function != nullptr ? function() : 0;
}

bool LoadNativeRegistryFunctions(NativeRegistryFunctions* functions) {
  using F = NativeRegistryFunctions;
  // Every entry is looked up even after one is missing, so the struct may end partly filled and
  // callers must go by the returned bool.
  functions->rtl_init_unicode_string =
      GetNtdllFunction<F::RtlInitUnicodeStringFunction>("RtlInitUnicodeString");
  functions->nt_create_key = GetNtdllFunction<F::NtCreateKeyFunction>("NtCreateKey");
  functions->nt_delete_key = GetNtdllFunction<F::NtDeleteKeyFunction>("NtDeleteKey");
  functions->nt_open_key_ex = GetNtdllFunction<F::NtOpenKeyExFunction>("NtOpenKeyEx");
  functions->nt_close = GetNtdllFunction<F::NtCloseFunction>("NtClose");
  functions->nt_query_key = GetNtdllFunction<F::NtQueryKeyFunction>("NtQueryKey");
  functions->nt_enumerate_key = GetNtdllFunction<F::NtEnumerateKeyFunction>("NtEnumerateKey");
  functions->nt_query_value_key = GetNtdllFunction<F::NtQueryValueKeyFunction>("NtQueryValueKey");
  functions->nt_set_value_key = GetNtdllFunction<F::NtSetValueKeyFunction>("NtSetValueKey");
  functions->rtl_format_current_user_key_path =
      GetNtdllFunction<F::RtlFormatCurrentUserKeyPathFunction>("RtlFormatCurrentUserKeyPath");
  functions->rtl_free_unicode_string =
      GetNtdllFunction<F::RtlFreeUnicodeStringFunction>("RtlFreeUnicodeString");
  // True only when all eleven pointers are non-null; one missing export fails the whole set.
  return functions->rtl_init_unicode_string != nullptr && functions->nt_create_key != nullptr &&
         functions->nt_delete_key != nullptr && functions->nt_open_key_ex != nullptr &&
         functions->nt_close != nullptr && functions->nt_query_key != nullptr &&
         functions->nt_enumerate_key != nullptr && functions->nt_query_value_key != nullptr &&
         functions->nt_set_value_key != nullptr &&
         functions->rtl_format_current_user_key_path != nullptr &&
         functions->rtl_free_unicode_string != nullptr;
}

}  // namespace base
