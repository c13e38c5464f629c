#include "base/memory/shared_memory/read_only_shared_region.h"

#include <optional>

#include "base/check.h"

namespace base {

ReadOnlySharedRegion ReadOnlySharedRegion::FromPlatformRegion(SharedMemoryRegion region) {
  CHECK(!region.IsValid() || region.GetMode() == SharedMemoryMode::kReadOnly);
  return ReadOnlySharedRegion(std::move(region));
}

ReadOnlySharedMapping ReadOnlySharedRegion::MapAt(uint64_t offset, size_t size,
                                                  SectionMapper* mapper) const {
  const std::optional<std::span<uint8_t>> span = region_.MapAt(offset, size, mapper);
  if (!span) return {};
  return ReadOnlySharedMapping(*span, size, region_.GetGuid(), mapper);
}

ReadOnlySharedRegion ReadOnlySharedRegion::Duplicate() const {
  return ReadOnlySharedRegion(region_.Duplicate());
}

}  // namespace base
