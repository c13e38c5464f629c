// A shared-memory region that every holder may write.

#ifndef BASE_MEMORY_SHARED_MEMORY_UNSAFE_SHARED_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_UNSAFE_SHARED_REGION_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/memory/shared_memory/typed_shared_region.h"

namespace base {

// May be duplicated and handed to any number of holders, each of which can
// write; callers must agree on how they share it.
class UnsafeSharedRegion
    : public internal::TypedSharedRegion<SharedMemoryMode::kUnsafe, WritableSharedMapping> {
 public:
  UnsafeSharedRegion() = default;
  UnsafeSharedRegion(UnsafeSharedRegion&&) noexcept = default;
  UnsafeSharedRegion& operator=(UnsafeSharedRegion&&) noexcept = default;

  // A new region; empty on failure.
  static UnsafeSharedRegion Create(size_t size);
  // Wraps `region`; traps when it is valid and not kUnsafe.
  static UnsafeSharedRegion FromPlatformRegion(SharedMemoryRegion region);
  // Gives the platform region up, leaving this one empty.
  static SharedMemoryRegion TakeHandleForSerialization(UnsafeSharedRegion region) {
    return std::move(region.region_);
  }

  // A second holder of the same memory; empty on failure.
  UnsafeSharedRegion Duplicate() const;

 private:
  using TypedSharedRegion::TypedSharedRegion;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_UNSAFE_SHARED_REGION_H_
