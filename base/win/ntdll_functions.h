// The ntdll.dll entries that the foundation and its hosts look up at run
// time (mingw-w64 declares some not at all, and the native registry layer
// must not depend on import-library coverage), and the thread's last NT
// status.

#ifndef BASE_WIN_NTDLL_FUNCTIONS_H_
#define BASE_WIN_NTDLL_FUNCTIONS_H_

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <optional>

namespace base {

// The section attribute of a mapped executable image.
inline constexpr uint32_t kSectionImageAttribute = 0x1000000;  // SEC_IMAGE

// SectionBasicInformation (class 0) of NtQuerySection: 24 bytes.
struct SectionBasicInformation {
  void* base_address;
  ULONG attributes;
  LARGE_INTEGER size;
};
static_assert(sizeof(SectionBasicInformation) == 24);

inline constexpr int kSectionBasicInformationClass = 0;

using NtQuerySectionFunction = NTSTATUS(NTAPI*)(HANDLE section, int information_class,
                                                void* information, SIZE_T length,
                                                SIZE_T* result_length);

// ntdll's NtQuerySection, or null when it lacks one. Looked up once. The
// handle must carry SECTION_QUERY access.
NtQuerySectionFunction GetNtQuerySection();

// The access rights `handle` was granted, read from the handle itself
// (ObjectBasicInformation of ntdll's NtQueryObject, looked up once): no
// other handle is opened or duplicated to learn them. None when the handle
// cannot be asked or ntdll lacks the function.
std::optional<ACCESS_MASK> GetGrantedAccess(HANDLE handle);

// The NT status of the calling thread's last failed system call, or 0 when
// ntdll lacks RtlGetLastNtStatus. Tells failures apart that share one Win32
// error, such as a duplication into a process that is terminating.
NTSTATUS GetLastNtStatus();

// The native registry interface, read by the install details: nothing of it
// applies WOW64 redirection, so callers insert "WOW6432Node" themselves.
struct NativeRegistryFunctions {
  using RtlInitUnicodeStringFunction = void(NTAPI*)(UNICODE_STRING* destination,
                                                    const wchar_t* source);
  using NtCreateKeyFunction = NTSTATUS(NTAPI*)(HANDLE* key, ACCESS_MASK access,
                                               OBJECT_ATTRIBUTES* attributes, ULONG title_index,
                                               UNICODE_STRING* key_class, ULONG create_options,
                                               ULONG* disposition);
  using NtDeleteKeyFunction = NTSTATUS(NTAPI*)(HANDLE key);
  using NtOpenKeyExFunction = NTSTATUS(NTAPI*)(HANDLE* key, ACCESS_MASK access,
                                               OBJECT_ATTRIBUTES* attributes, ULONG open_options);
  using NtCloseFunction = NTSTATUS(NTAPI*)(HANDLE handle);
  using NtQueryKeyFunction = NTSTATUS(NTAPI*)(HANDLE key, int information_class, void* information,
                                              ULONG length, ULONG* result_length);
  using NtEnumerateKeyFunction = NTSTATUS(NTAPI*)(HANDLE key, ULONG index, int information_class,
                                                  void* information, ULONG length,
                                                  ULONG* result_length);
  using NtQueryValueKeyFunction = NTSTATUS(NTAPI*)(HANDLE key, UNICODE_STRING* value_name,
                                                   int information_class, void* information,
                                                   ULONG length, ULONG* result_length);
  using NtSetValueKeyFunction = NTSTATUS(NTAPI*)(HANDLE key, UNICODE_STRING* value_name,
                                                 ULONG title_index, ULONG type, void* data,
                                                 ULONG data_size);
  using RtlFormatCurrentUserKeyPathFunction = NTSTATUS(NTAPI*)(UNICODE_STRING* path);
  using RtlFreeUnicodeStringFunction = void(NTAPI*)(UNICODE_STRING* text);

  RtlInitUnicodeStringFunction rtl_init_unicode_string = nullptr;
  NtCreateKeyFunction nt_create_key = nullptr;
  NtDeleteKeyFunction nt_delete_key = nullptr;
  NtOpenKeyExFunction nt_open_key_ex = nullptr;
  NtCloseFunction nt_close = nullptr;
  NtQueryKeyFunction nt_query_key = nullptr;
  NtEnumerateKeyFunction nt_enumerate_key = nullptr;
  NtQueryValueKeyFunction nt_query_value_key = nullptr;
  NtSetValueKeyFunction nt_set_value_key = nullptr;
  RtlFormatCurrentUserKeyPathFunction rtl_format_current_user_key_path = nullptr;
  RtlFreeUnicodeStringFunction rtl_free_unicode_string = nullptr;
};

// Looks up all eleven functions into `functions`. False, with `functions`
// possibly half filled, when any one is missing.
bool LoadNativeRegistryFunctions(NativeRegistryFunctions* functions);

}  // namespace base

#endif  // BASE_WIN_NTDLL_FUNCTIONS_H_
