// Which providers and which allocator dump names take part in a memory dump
// at the background level of detail.

#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_ALLOW_LIST_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_ALLOW_LIST_H_

#include <string_view>

namespace base {

// Whether the provider registered as `name` dumps in the background.
bool IsMemoryDumpProviderInAllowList(std::string_view name);

// Whether a background dump may hold an allocator dump called `name`:
// "global/" or "shared_memory/" followed only by hexadecimal digits, or a
// listed name, where "0x" and the hexadecimal digits after it match "0x?".
bool IsMemoryAllocatorDumpNameAllowed(std::string_view name);

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_ALLOW_LIST_H_
