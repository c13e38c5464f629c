/*
 * Creates, wraps and duplicates kUnsafe regions. Each passes through the base constructor, which
 * traps on a valid region of another mode.
 */
#include "base/memory/shared_memory/unsafe_shared_region.h"

namespace base {

UnsafeSharedRegion UnsafeSharedRegion::Create(size_t size) {
  return FromPlatformRegion(SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, size));
}

UnsafeSharedRegion UnsafeSharedRegion::FromPlatformRegion(SharedMemoryRegion region) {
  return UnsafeSharedRegion(std::move(region));
}

UnsafeSharedRegion UnsafeSharedRegion::Duplicate() const {
  return UnsafeSharedRegion(region_.Duplicate());
}

}  // namespace base
