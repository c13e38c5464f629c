// One named node of a process memory dump with its entries.

#ifndef BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_
#define BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/trace_event/memory_dump_provider.h"

namespace base {

// The global identity of a dump, the same in every process.
class MemoryAllocatorDumpGuid {
 public:
  // The first 8 bytes, read little-endian, of the SHA-1 digest of `text`.
  static uint64_t FromString(const std::string& text);
};

class MemoryAllocatorDump {
 public:
  // Bit of `flags()`: the dump only stands in for one that another
  // process or provider makes.
  static constexpr uint32_t kWeak = 1;

  struct Entry {
    enum class Type : uint32_t { kUint64 = 0, kString = 1 };
    std::string name;
    std::string units;
    Type type = Type::kUint64;
    uint64_t value = 0;
    std::string text;
  };

  MemoryAllocatorDump(
      std::string absolute_name, uint64_t guid,
      MemoryDumpArgs::LevelOfDetail level_of_detail = MemoryDumpArgs::LevelOfDetail::kDetailed);
  MemoryAllocatorDump(const MemoryAllocatorDump&) = delete;
  MemoryAllocatorDump& operator=(const MemoryAllocatorDump&) = delete;
  ~MemoryAllocatorDump();

  // Appends one scalar entry; units are "bytes" or "objects".
  void AddScalar(const char* name, const char* units, uint64_t value);
  void AddString(const char* name, const char* units, std::string text);

  const std::string& name() const { return name_; }
  uint64_t guid() const { return guid_; }
  MemoryDumpArgs::LevelOfDetail level_of_detail() const { return level_of_detail_; }
  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  const std::vector<Entry>& entries() const { return entries_; }
  // The value of the first scalar entry called `name`, when there is one.
  std::optional<uint64_t> GetScalar(const std::string& name) const;

 private:
  std::string name_;
  uint64_t guid_;
  MemoryDumpArgs::LevelOfDetail level_of_detail_;
  uint32_t flags_ = 0;
  uint64_t cached_size_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_ALLOCATOR_DUMP_H_
