// A shared-memory region that no holder can write.

#ifndef BASE_MEMORY_SHARED_MEMORY_READ_ONLY_SHARED_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_READ_ONLY_SHARED_REGION_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/memory/shared_memory/shared_memory_region.h"

namespace base {

// Made by converting a `WritableSharedRegion`, or from a read-only handle
// received from elsewhere.
class ReadOnlySharedRegion {
 public:
  ReadOnlySharedRegion() = default;
  ReadOnlySharedRegion(ReadOnlySharedRegion&&) noexcept = default;
  ReadOnlySharedRegion& operator=(ReadOnlySharedRegion&&) noexcept = default;

  // Wraps `region`; traps when it is valid and not kReadOnly.
  static ReadOnlySharedRegion FromPlatformRegion(SharedMemoryRegion region);
  // Gives the platform region up, leaving this one empty.
  static SharedMemoryRegion TakeHandleForSerialization(ReadOnlySharedRegion region) {
    return std::move(region.region_);
  }

  // A read-only view of the whole region, or of `size` bytes from `offset`;
  // empty on failure. `mapper` null means the default mapper.
  ReadOnlySharedMapping Map(SectionMapper* mapper = nullptr) const {
    return MapAt(0, GetSize(), mapper);
  }
  ReadOnlySharedMapping MapAt(uint64_t offset, size_t size, SectionMapper* mapper = nullptr) const;

  // A second holder of the same memory; empty on failure.
  ReadOnlySharedRegion Duplicate() const;

  bool IsValid() const { return region_.IsValid(); }
  size_t GetSize() const { return region_.GetSize(); }
  const RandomToken& GetGuid() const { return region_.GetGuid(); }
  const SharedMemoryRegion& GetPlatformRegion() const { return region_; }

 private:
  explicit ReadOnlySharedRegion(SharedMemoryRegion region) : region_(std::move(region)) {}

  SharedMemoryRegion region_;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_READ_ONLY_SHARED_REGION_H_
