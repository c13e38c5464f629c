/*
 * Maps section views with MapViewOfFile for the process-wide default mapper, which is a
 * function-local static. When a map fails, Map releases the allocator's address-space reservation
 * and tries once more. The returned span covers the view as VirtualQuery measures it.
 */
#include "base/memory/shared_memory/section_mapper.h"

#include "base/allocator/corvel/page_allocator.h"

namespace base {
namespace {

using corvel::ReleaseAddressSpaceReservation;

void* MapView(HANDLE section, DWORD access, uint64_t offset, size_t size) {
  // MapViewOfFile takes the offset as high and low 32-bit halves, so 0x1'0001'0000 is passed as 1
  // and 0x1'0000.
  return ::MapViewOfFile(section, access, static_cast<DWORD>(offset >> 32),
                         static_cast<DWORD>(offset), size);
}

}  // namespace

SectionMapper* SectionMapper::GetDefault() {
  static DefaultSectionMapper mapper;
  return &mapper;
}

std::optional<std::span<uint8_t>> DefaultSectionMapper::Map(HANDLE section, bool write_allowed,
                                                            uint64_t offset, size_t size) {
  const DWORD access = write_allowed ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
  void* view = MapView(section, access, offset, size);
  if (view == nullptr) {
    ReleaseAddressSpaceReservation();
    view = MapView(section, access, offset, size);
  }
  if (view == nullptr) {
    ReleaseAddressSpaceReservation();
    return std::nullopt;
  }
  MEMORY_BASIC_INFORMATION info = {};
  size_t mapped_size = 0;
  if (::VirtualQuery(view, &info, sizeof(info)) != 0) {
    // The length runs from the view to the end of the region that VirtualQuery reports, which is
    // whole pages; a failed query leaves it 0.
    mapped_size =
        static_cast<uint8_t*>(info.AllocationBase) + info.RegionSize - static_cast<uint8_t*>(view);
  }
  return std::span<uint8_t>(static_cast<uint8_t*>(view), mapped_size);
}

void DefaultSectionMapper::Unmap(std::span<uint8_t> mapping) { ::UnmapViewOfFile(mapping.data()); }

}  // namespace base
