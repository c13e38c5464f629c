// A shared-memory region that only its one holder writes, and that becomes
// read-only before it is shared.

#ifndef BASE_MEMORY_SHARED_MEMORY_WRITABLE_SHARED_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_WRITABLE_SHARED_REGION_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/shared_memory/read_only_shared_region.h"
#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/memory/shared_memory/shared_memory_region.h"

namespace base {

// Cannot be duplicated: its holder fills it, then converts it to a
// `ReadOnlySharedRegion` to hand out.
class WritableSharedRegion {
 public:
  WritableSharedRegion() = default;
  WritableSharedRegion(WritableSharedRegion&&) noexcept = default;
  WritableSharedRegion& operator=(WritableSharedRegion&&) noexcept = default;

  // A new region; empty on failure.
  static WritableSharedRegion Create(size_t size);
  // Wraps `region`; traps when it is valid and not kWritable.
  static WritableSharedRegion FromPlatformRegion(SharedMemoryRegion region);

  // The same memory, read-only; empty on failure. This region is empty
  // afterwards either way. Views mapped before keep their access.
  ReadOnlySharedRegion ConvertToReadOnly();

  // A writable view of the whole region, or of `size` bytes from `offset`;
  // empty on failure. `mapper` null means the default mapper.
  WritableSharedMapping Map(SectionMapper* mapper = nullptr) const {
    return MapAt(0, GetSize(), mapper);
  }
  WritableSharedMapping MapAt(uint64_t offset, size_t size, SectionMapper* mapper = nullptr) const;

  bool IsValid() const { return region_.IsValid(); }
  size_t GetSize() const { return region_.GetSize(); }
  const RandomToken& GetGuid() const { return region_.GetGuid(); }
  const SharedMemoryRegion& GetPlatformRegion() const { return region_; }

 private:
  explicit WritableSharedRegion(SharedMemoryRegion region) : region_(std::move(region)) {}

  SharedMemoryRegion region_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_WRITABLE_SHARED_REGION_H_
