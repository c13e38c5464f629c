// A shared-memory region that no holder can write.

#ifndef BASE_MEMORY_SHARED_MEMORY_READ_ONLY_SHARED_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_READ_ONLY_SHARED_REGION_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/memory/shared_memory/typed_shared_region.h"

namespace base {

// Made by converting a `WritableSharedRegion`, or from a read-only handle
// received from elsewhere.
class ReadOnlySharedRegion
    : public internal::TypedSharedRegion<SharedMemoryMode::kReadOnly, ReadOnlySharedMapping> {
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

  // A second holder of the same memory; empty on failure.
  ReadOnlySharedRegion Duplicate() const;

 private:
  using TypedSharedRegion::TypedSharedRegion;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_READ_ONLY_SHARED_REGION_H_
