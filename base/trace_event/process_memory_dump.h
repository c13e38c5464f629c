// One memory dump of the process: allocator dumps by name and the ownership
// edges between them. Used by one thread at a time.

#ifndef BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
#define BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/random/random_token.h"
#include "base/trace_event/memory_allocator_dump.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

class ProcessMemoryDump {
 public:
  struct OwnershipEdge {
    uint64_t source;
    uint64_t target;
    int32_t importance;
    // An edge that a later explicit edge of the same source replaces.
    bool overridable;
  };

  // The name of the dump that takes what a background dump may not hold.
  static constexpr char kBlackHoleDumpName[] = "discarded";

  // A dump with the process's token.
  explicit ProcessMemoryDump(const MemoryDumpArgs& args);
  // A dump with a chosen token, for tests.
  ProcessMemoryDump(const MemoryDumpArgs& args, const RandomToken& process_token);
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;
  ~ProcessMemoryDump();

  // The token that makes this process's dump guids its own; made once.
  static const RandomToken& ProcessToken();

  // The guid of the dump `absolute_name` in this process.
  uint64_t GetDumpId(const std::string& absolute_name) const;

  // A dump called `absolute_name`. An existing one of that name is returned
  // instead; in a background dump a name off the allow-list gets the black
  // hole, whose entries are dropped.
  MemoryAllocatorDump* CreateAllocatorDump(const std::string& absolute_name);
  // The entered dump called `absolute_name`, or null.
  MemoryAllocatorDump* GetAllocatorDump(const std::string& absolute_name) const;
  // The dump of the global node `guid`, named "global/" and the guid in
  // lower-case hexadecimal; an existing one stops being weak.
  MemoryAllocatorDump* CreateSharedGlobalAllocatorDump(uint64_t guid);
  MemoryAllocatorDump* GetSharedGlobalAllocatorDump(uint64_t guid) const;

  // Records that `source` owns `target`, replacing an earlier edge of the
  // source.
  void AddOwnershipEdge(uint64_t source, uint64_t target, int32_t importance);
  // The same, unless the source has an edge already.
  void AddOverridableOwnershipEdge(uint64_t source, uint64_t target, int32_t importance);

  // The resident bytes of the pages from `start` for `size` bytes (widened
  // to whole 4096-byte pages), asked in pieces of 8 MiB; none, with one
  // ERROR line, when the system cannot tell.
  static std::optional<size_t> CountResidentBytes(const void* start, size_t size);
  static std::optional<size_t> CountResidentBytesInSharedMemory(const void* start, size_t size) {
    return CountResidentBytes(start, size);
  }

  const MemoryDumpArgs& dump_args() const { return args_; }
  const std::map<std::string, std::unique_ptr<MemoryAllocatorDump>>& allocator_dumps() const {
    return allocator_dumps_;
  }
  // By source guid.
  const std::map<uint64_t, OwnershipEdge>& ownership_edges() const { return ownership_edges_; }

 private:
  MemoryAllocatorDump* AddAllocatorDumpInternal(std::unique_ptr<MemoryAllocatorDump> dump);
  MemoryAllocatorDump* GetBlackHoleDump();
  bool IsBackground() const {
    return args_.level_of_detail == MemoryDumpArgs::LevelOfDetail::kBackground;
  }

  RandomToken process_token_;
  std::map<std::string, std::unique_ptr<MemoryAllocatorDump>> allocator_dumps_;
  std::map<uint64_t, OwnershipEdge> ownership_edges_;
  MemoryDumpArgs args_;
  std::unique_ptr<MemoryAllocatorDump> black_hole_;
};

namespace internal {

// The working-set query behind `CountResidentBytes` (QueryWorkingSetEx on
// the current process): fills `pages` records whose addresses are set.
// Tests replace it; null puts the system's back.
using WorkingSetQuery = bool (*)(void* records, size_t pages);
void SetWorkingSetQueryForTesting(WorkingSetQuery query);

}  // namespace internal

}  // namespace base

#endif  // BASE_TRACE_EVENT_PROCESS_MEMORY_DUMP_H_
