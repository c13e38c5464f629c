// The few ntdll.dll entries that mingw-w64's headers do not declare, looked
// up at run time, and the thread's last NT status.

#ifndef BASE_WIN_NTDLL_FUNCTIONS_H_
#define BASE_WIN_NTDLL_FUNCTIONS_H_

#include <windows.h>
#include <winternl.h>

#include <cstdint>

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

// The NT status of the calling thread's last failed system call, or 0 when
// ntdll lacks RtlGetLastNtStatus. Tells failures apart that share one Win32
// error, such as a duplication into a process that is terminating.
NTSTATUS GetLastNtStatus();

}  // namespace base

#endif  // BASE_WIN_NTDLL_FUNCTIONS_H_
