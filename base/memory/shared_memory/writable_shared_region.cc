/*
 * Creates kWritable regions and converts them to read-only. Creation goes through
 * FromPlatformRegion, so the mode check applies.
 */
#include "base/memory/shared_memory/writable_shared_region.h"

namespace base {

WritableSharedRegion WritableSharedRegion::Create(size_t size) {
  return FromPlatformRegion(SharedMemoryRegion::CreateWritable(size));
}

WritableSharedRegion WritableSharedRegion::FromPlatformRegion(SharedMemoryRegion region) {
  return WritableSharedRegion(std::move(region));
}

ReadOnlySharedRegion WritableSharedRegion::ConvertToReadOnly() {
  // The region is moved out first, so this object is empty whether or not the conversion succeeds.
  SharedMemoryRegion region = std::move(region_);
  if (!region.ConvertToReadOnly()) return {};
  return ReadOnlySharedRegion::FromPlatformRegion(std::move(region));
}

}  // namespace base
