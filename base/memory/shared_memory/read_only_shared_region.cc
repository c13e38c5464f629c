/*
 * Builds read-only regions by wrapping a platform region that is passed in, or a duplicate of the
 * held one.
 */
#include "base/memory/shared_memory/read_only_shared_region.h"

namespace base {

ReadOnlySharedRegion ReadOnlySharedRegion::FromPlatformRegion(SharedMemoryRegion region) {
  return ReadOnlySharedRegion(std::move(region));
}

ReadOnlySharedRegion ReadOnlySharedRegion::Duplicate() const {
  return ReadOnlySharedRegion(region_.Duplicate());
}

}  // namespace base
