// The interface of components that report their memory in memory dumps.

#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_

#include <cstdint>

namespace base {

class ProcessMemoryDump;

// How much detail a dump asks for. At kBackground only allow-listed
// providers and dump names take part.
struct MemoryDumpArgs {
  enum class LevelOfDetail : int32_t { kBackground = 0, kLight = 1, kDetailed = 2 };
  LevelOfDetail level_of_detail = LevelOfDetail::kDetailed;
};

class MemoryDumpProvider {
 public:
  virtual ~MemoryDumpProvider() = default;
  // Fills `dump`; false when the provider could not.
  virtual bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) = 0;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
