/*
 * Owns one mapped view of a section and undoes it. Construction registers the view with the
 * SharedMemoryTracker. Unmap is called by the destructor and by move assignment: it gives the
 * requested size back to the mapping budget, deregisters the view, and hands the whole view to the
 * mapper that made it. Moves transfer the view and leave the source empty, and copies are deleted,
 * so one view is unmapped by one object.
 */
#include "base/memory/shared_memory/shared_memory_mapping.h"

#include <utility>

#include "base/memory/shared_memory/mapping_account.h"
#include "base/memory/shared_memory/section_mapper.h"
#include "base/memory/shared_memory/shared_memory_tracker.h"
#include "base/win/windows_version.h"

namespace base {

SharedMemoryMapping::SharedMemoryMapping(std::span<uint8_t> mapped_span, size_t size,
                                         const RandomToken& guid, SectionMapper* mapper)
    : mapped_span_(mapped_span), size_(size), guid_(guid), mapper_(mapper) {
  SharedMemoryTracker::GetInstance()->AddMappedSize(*this);
}

// The source is left with a null span, so IsValid is false for it and its destructor unmaps
// nothing.
SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : mapped_span_(std::exchange(other.mapped_span_, {})),
      size_(std::exchange(other.size_, 0)),
      guid_(std::exchange(other.guid_, RandomToken())),
      mapper_(std::move(other.mapper_)) {}

SharedMemoryMapping& SharedMemoryMapping::operator=(SharedMemoryMapping&& other) noexcept {
  // Without this check, Unmap would release this view and the fields would then be copied back
  // from the emptied object.
  if (this == &other) return *this;
  Unmap();
  mapped_span_ = std::exchange(other.mapped_span_, {});
  size_ = std::exchange(other.size_, 0);
  guid_ = std::exchange(other.guid_, RandomToken());
  mapper_ = std::move(other.mapper_);
  return *this;
}

SharedMemoryMapping::~SharedMemoryMapping() { Unmap(); }

void SharedMemoryMapping::Unmap() {
  if (!IsValid()) return;
  internal::ReleaseMappingSpace(size_);
  SharedMemoryTracker::GetInstance()->SubtractMappedSize(*this);

  // The view itself starts at the granularity boundary below the span.
  const uintptr_t address = reinterpret_cast<uintptr_t>(mapped_span_.data());
  const uintptr_t view = address - address % AllocationGranularity();
  // MapAt placed the span at the view start plus the offset's remainder. With an address of view +
  // 4464 and a span of 3728 bytes, view is the address minus 4464 and view_size is 4464 + 3728 =
  // 8192.
  const size_t view_size = address + mapped_span_.size() - view;
  SectionMapper* const mapper = mapper_ ? mapper_.get() : SectionMapper::GetDefault();
  mapper->Unmap(std::span<uint8_t>(reinterpret_cast<uint8_t*>(view), view_size));

  mapped_span_ = {};
  size_ = 0;
  guid_ = RandomToken();
  mapper_ = nullptr;
}

}  // namespace base
