// The process-wide record of mapped shared memory, reported in memory dumps.

#ifndef BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_TRACKER_H_
#define BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/random/random_token.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

class ProcessMemoryDump;
class SharedMemoryMapping;

// Knows every live mapping of the process by address, and describes each
// region once per memory dump, under "shared_memory/" and its guid, so that
// the same region in other processes meets it at one global node.
class SharedMemoryTracker : public MemoryDumpProvider {
 public:
  // Created on first use, registered with the memory-dump manager as
  // "SharedMemoryTracker", never destroyed.
  static SharedMemoryTracker* GetInstance();

  SharedMemoryTracker(const SharedMemoryTracker&) = delete;
  SharedMemoryTracker& operator=(const SharedMemoryTracker&) = delete;

  // Records a new mapping (unless its address is known) and forgets one.
  void AddMappedSize(const SharedMemoryMapping& mapping);
  void SubtractMappedSize(const SharedMemoryMapping& mapping);

  // Adds every tracked region to `dump`; always true.
  bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) override;

  // The dump name of the region `guid`.
  static std::string GetDumpName(const RandomToken& guid);

 private:
  struct Entry {
    size_t mapped_size;
    RandomToken guid;
  };

  SharedMemoryTracker();
  ~SharedMemoryTracker() override = default;

  // Adds one region's dump unless an earlier mapping of it did.
  static void DumpForRegion(const void* address, size_t mapped_size, const RandomToken& guid,
                            ProcessMemoryDump* dump);

  Lock lock_;
  std::map<uintptr_t, Entry> mappings_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_TRACKER_H_
