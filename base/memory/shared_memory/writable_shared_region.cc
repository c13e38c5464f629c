#include "base/memory/shared_memory/writable_shared_region.h"

#include <optional>

#include "base/check.h"

namespace base {

WritableSharedRegion WritableSharedRegion::Create(size_t size) {
  return FromPlatformRegion(SharedMemoryRegion::CreateWritable(size));
}

WritableSharedRegion WritableSharedRegion::FromPlatformRegion(SharedMemoryRegion region) {
  CHECK(!region.IsValid() || region.GetMode() == SharedMemoryMode::kWritable);
  return WritableSharedRegion(std::move(region));
}

ReadOnlySharedRegion WritableSharedRegion::ConvertToReadOnly() {
  SharedMemoryRegion region = std::move(region_);
  if (!region.ConvertToReadOnly()) return {};
  return ReadOnlySharedRegion::FromPlatformRegion(std::move(region));
}

WritableSharedMapping WritableSharedRegion::MapAt(uint64_t offset, size_t size,
                                                  SectionMapper* mapper) const {
  const std::optional<std::span<uint8_t>> span = region_.MapAt(offset, size, mapper);
  if (!span) return {};
  return WritableSharedMapping(*span, size, region_.GetGuid(), mapper);
}

}  // namespace base
