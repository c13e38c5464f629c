// The Windows functions the allocator looks up at run time instead of
// importing: every such lookup of the allocator lives here.
//
// A missing function is an answer, not an error: callers get false and take
// their documented fallback. Decommitting uses only VirtualFree, which every
// Windows (and Wine) has, so nothing like DiscardVirtualMemory is looked up.

#ifndef BASE_ALLOCATOR_CORVEL_PLATFORM_FUNCTIONS_H_
#define BASE_ALLOCATOR_CORVEL_PLATFORM_FUNCTIONS_H_

#include <cstdint>

namespace base::corvel {

// The Windows version as RtlGetVersion (ntdll) reports it, which unlike
// GetVersionEx does not depend on the program's manifest. False when the
// function is missing or fails.
bool GetKernelVersion(uint32_t* major, uint32_t* minor);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_PLATFORM_FUNCTIONS_H_
