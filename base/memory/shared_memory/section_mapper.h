// Mapping views of sections into the address space.
//
// Regions map through a `SectionMapper`; the process's default mapper maps
// with MapViewOfFile. The interface lets a host place views elsewhere.

#ifndef BASE_MEMORY_SHARED_MEMORY_SECTION_MAPPER_H_
#define BASE_MEMORY_SHARED_MEMORY_SECTION_MAPPER_H_

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>

namespace base {

class SectionMapper {
 public:
  // The process's default mapper; a static object.
  static SectionMapper* GetDefault();

  virtual ~SectionMapper() = default;

  // Maps `size` bytes of `section` from `offset`, which is a multiple of
  // the allocation granularity. The result starts at the view and may reach
  // past `size` to the end of its last page; none on failure.
  virtual std::optional<std::span<uint8_t>> Map(HANDLE section, bool write_allowed, uint64_t offset,
                                                size_t size) = 0;
  // Unmaps a view that `Map` returned; `mapping` starts at the view.
  virtual void Unmap(std::span<uint8_t> mapping) = 0;
};

// Maps with MapViewOfFile; when the address space is full it frees the
// allocator's emergency reservation and tries once more.
class DefaultSectionMapper : public SectionMapper {
 public:
  std::optional<std::span<uint8_t>> Map(HANDLE section, bool write_allowed, uint64_t offset,
                                        size_t size) override;
  void Unmap(std::span<uint8_t> mapping) override;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_SECTION_MAPPER_H_
