// What the three typed shared-memory regions have in common: one platform
// region of a fixed mode, its size and guid, and views of one mapping type.

#ifndef BASE_MEMORY_SHARED_MEMORY_TYPED_SHARED_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_TYPED_SHARED_REGION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/memory/shared_memory/shared_memory_region.h"

namespace base::internal {

template <SharedMemoryMode kMode, typename Mapping>
class TypedSharedRegion {
 public:
  // A view of the whole region, or of `size` bytes from `offset`; empty on
  // failure. `mapper` null means the default mapper.
  Mapping Map(SectionMapper* mapper = nullptr) const { return MapAt(0, GetSize(), mapper); }
  Mapping MapAt(uint64_t offset, size_t size, SectionMapper* mapper = nullptr) const {
    const std::optional<std::span<uint8_t>> span = region_.MapAt(offset, size, mapper);
    if (!span) return {};
    return Mapping(*span, size, region_.GetGuid(), mapper);
  }

  bool IsValid() const { return region_.IsValid(); }
  size_t GetSize() const { return region_.GetSize(); }
  const RandomToken& GetGuid() const { return region_.GetGuid(); }
  const SharedMemoryRegion& GetPlatformRegion() const { return region_; }

 protected:
  TypedSharedRegion() = default;
  // Traps when `region` is valid and not of this type's mode.
  explicit TypedSharedRegion(SharedMemoryRegion region) : region_(std::move(region)) {
    CHECK(!region_.IsValid() || region_.GetMode() == kMode);
  }
  TypedSharedRegion(TypedSharedRegion&&) noexcept = default;
  TypedSharedRegion& operator=(TypedSharedRegion&&) noexcept = default;
  ~TypedSharedRegion() = default;

  SharedMemoryRegion region_;
};

}  // namespace base::internal

#endif  // BASE_MEMORY_SHARED_MEMORY_TYPED_SHARED_REGION_H_
