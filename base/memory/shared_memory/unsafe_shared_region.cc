#include "base/memory/shared_memory/unsafe_shared_region.h"

#include <optional>

#include "base/check.h"

namespace base {

UnsafeSharedRegion UnsafeSharedRegion::Create(size_t size) {
  return FromPlatformRegion(SharedMemoryRegion::Create(SharedMemoryMode::kUnsafe, size));
}

UnsafeSharedRegion UnsafeSharedRegion::FromPlatformRegion(SharedMemoryRegion region) {
  CHECK(!region.IsValid() || region.GetMode() == SharedMemoryMode::kUnsafe);
  return UnsafeSharedRegion(std::move(region));
}

UnsafeSharedRegion UnsafeSharedRegion::Duplicate() const {
  return UnsafeSharedRegion(region_.Duplicate());
}

WritableSharedMapping UnsafeSharedRegion::MapAt(uint64_t offset, size_t size,
                                                SectionMapper* mapper) const {
  const std::optional<std::span<uint8_t>> span = region_.MapAt(offset, size, mapper);
  if (!span) return {};
  return WritableSharedMapping(*span, size, region_.GetGuid(), mapper);
}

}  // namespace base
