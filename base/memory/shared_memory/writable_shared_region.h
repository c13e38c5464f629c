// A shared-memory region that only its one holder writes, and that becomes
// read-only before it is shared.

#ifndef BASE_MEMORY_SHARED_MEMORY_WRITABLE_SHARED_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_WRITABLE_SHARED_REGION_H_

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/memory/shared_memory/read_only_shared_region.h"
#include "base/memory/shared_memory/shared_memory_mapping.h"
#include "base/memory/shared_memory/shared_memory_region.h"
#include "base/memory/shared_memory/typed_shared_region.h"

namespace base {

// Cannot be duplicated: its holder fills it, then converts it to a
// `ReadOnlySharedRegion` to hand out.
class WritableSharedRegion
    : public internal::TypedSharedRegion<SharedMemoryMode::kWritable, WritableSharedMapping> {
 public:
  WritableSharedRegion() = default;
  WritableSharedRegion(WritableSharedRegion&&) noexcept = default;
  WritableSharedRegion& operator=(WritableSharedRegion&&) noexcept = default;

  // A new region; empty on failure.
  static WritableSharedRegion Create(size_t size);
  // Wraps `region`; traps when it is valid and not kWritable.
  static WritableSharedRegion FromPlatformRegion(SharedMemoryRegion region);
  // Gives the platform region up, leaving this one empty.
  static SharedMemoryRegion TakeHandleForSerialization(WritableSharedRegion region) {
    return std::move(region.region_);
  }

  // The same memory, read-only; empty on failure. This region is empty
  // afterwards either way. Views mapped before keep their access.
  ReadOnlySharedRegion ConvertToReadOnly();

 private:
  using TypedSharedRegion::TypedSharedRegion;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_WRITABLE_SHARED_REGION_H_
