// Memory dumps: providers that describe their memory, the manager that asks
// them, and the process dump they fill.
//
// A minimal form of the tracing subsystem's memory-dump services: providers
// register under a name and fill a `ProcessMemoryDump` when asked. No
// tracing backend requests dumps yet; tests ask the manager directly.

#ifndef BASE_MEMORY_SHARED_MEMORY_MEMORY_DUMP_SERVICES_H_
#define BASE_MEMORY_SHARED_MEMORY_MEMORY_DUMP_SERVICES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"

namespace base {

class TaskRunner;

// How much detail a dump asks for.
struct MemoryDumpArgs {
  enum class LevelOfDetail : int32_t { kBackground = 0, kLight = 1, kDetailed = 2 };
  LevelOfDetail level_of_detail = LevelOfDetail::kDetailed;
};

// The global identity of an allocator dump, the same in every process.
class MemoryAllocatorDumpGuid {
 public:
  // The first 8 bytes, read little-endian, of the SHA-1 digest of `text`.
  static uint64_t FromString(const std::string& text);
};

// One named node of a process dump with its scalar entries.
class MemoryAllocatorDump {
 public:
  struct Entry {
    std::string name;
    std::string units;
    uint64_t value;
  };

  MemoryAllocatorDump(std::string name, uint64_t guid) : name_(std::move(name)), guid_(guid) {}
  MemoryAllocatorDump(const MemoryAllocatorDump&) = delete;
  MemoryAllocatorDump& operator=(const MemoryAllocatorDump&) = delete;

  // Appends one scalar entry.
  void AddScalar(const char* name, const char* units, uint64_t value);

  const std::string& name() const { return name_; }
  uint64_t guid() const { return guid_; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The value of the first entry called `name`, when there is one.
  std::optional<uint64_t> GetScalar(const std::string& name) const;

 private:
  std::string name_;
  uint64_t guid_;
  std::vector<Entry> entries_;
};

// One dump of the process: allocator dumps by name and the ownership edges
// between them.
class ProcessMemoryDump {
 public:
  struct OwnershipEdge {
    uint64_t source;
    uint64_t target;
    int importance;
  };

  explicit ProcessMemoryDump(const MemoryDumpArgs& args) : args_(args) {}
  ProcessMemoryDump(const ProcessMemoryDump&) = delete;
  ProcessMemoryDump& operator=(const ProcessMemoryDump&) = delete;

  // The dump called `absolute_name`, or null.
  MemoryAllocatorDump* GetAllocatorDump(const std::string& absolute_name) const;
  // A new dump called `absolute_name`, whose guid comes from the process id
  // and the name; traps when the name is taken.
  MemoryAllocatorDump* CreateAllocatorDump(const std::string& absolute_name);
  // The process's dump of the global node `guid`, named "global/" and the
  // guid in hexadecimal; made on first request.
  MemoryAllocatorDump* CreateSharedGlobalAllocatorDump(uint64_t guid);
  // Records that the dump `source` owns the dump `target`.
  void AddOwnershipEdge(uint64_t source, uint64_t target, int importance);

  // The resident bytes of the pages of a shared-memory view from `start`
  // for `size` bytes (widened to whole 4096-byte pages), or none when the
  // system cannot tell.
  static std::optional<size_t> CountResidentBytesInSharedMemory(const void* start, size_t size);

  const MemoryDumpArgs& dump_args() const { return args_; }
  const std::map<std::string, std::unique_ptr<MemoryAllocatorDump>>& allocator_dumps() const {
    return allocator_dumps_;
  }
  const std::vector<OwnershipEdge>& ownership_edges() const { return ownership_edges_; }

 private:
  MemoryDumpArgs args_;
  std::map<std::string, std::unique_ptr<MemoryAllocatorDump>> allocator_dumps_;
  std::vector<OwnershipEdge> ownership_edges_;
};

// Implemented by whatever can describe its memory in a dump.
class MemoryDumpProvider {
 public:
  virtual ~MemoryDumpProvider() = default;
  // Fills `dump`; false when the provider could not.
  virtual bool OnMemoryDump(const MemoryDumpArgs& args, ProcessMemoryDump* dump) = 0;
};

// The process's registry of dump providers; created once, never destroyed.
class MemoryDumpManager {
 public:
  static MemoryDumpManager* GetInstance();

  MemoryDumpManager(const MemoryDumpManager&) = delete;
  MemoryDumpManager& operator=(const MemoryDumpManager&) = delete;

  // Registers `provider`, which must outlive the manager, under `name`.
  // `task_runner` names the sequence to ask it on; none means any thread.
  void RegisterDumpProvider(MemoryDumpProvider* provider, const char* name,
                            TaskRunner* task_runner);

  // Whether a provider is registered under `name`.
  bool IsProviderRegistered(const std::string& name);

  // Asks every provider, in registration order, to fill `dump`; false when
  // one of them failed.
  bool CreateProcessDump(ProcessMemoryDump* dump);

 private:
  struct Registration {
    MemoryDumpProvider* provider;
    std::string name;
  };

  MemoryDumpManager() = default;

  Lock lock_;
  std::vector<Registration> providers_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_MEMORY_DUMP_SERVICES_H_
