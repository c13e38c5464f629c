// Views of shared-memory regions.
//
// A mapping owns one view: destroying it unmaps the view, gives its size
// back to the process's mapping budget and removes it from the
// `SharedMemoryTracker`. Mappings come from the typed regions' Map calls; a
// failed map gives an empty mapping.

#ifndef BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_MAPPING_H_
#define BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_MAPPING_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/memory/guarded_ptr.h"
#include "base/random/random_token.h"

namespace base {

class SectionMapper;

class SharedMemoryMapping {
 public:
  // An empty mapping.
  SharedMemoryMapping() = default;
  SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
  // Unmaps this view first, then takes the other's.
  SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping(const SharedMemoryMapping&) = delete;
  SharedMemoryMapping& operator=(const SharedMemoryMapping&) = delete;
  virtual ~SharedMemoryMapping();

  bool IsValid() const { return mapped_span_.data() != nullptr; }
  // The size that was asked for.
  size_t size() const { return size_; }
  // The bytes from the requested offset to the end of the view; at least
  // size().
  size_t mapped_size() const { return mapped_span_.size(); }
  const RandomToken& guid() const { return guid_; }
  // Where the requested offset lies.
  const void* mapped_address() const { return mapped_span_.data(); }

 protected:
  // Takes over a view made by `mapper` (null for the default mapper) and
  // registers it with the tracker.
  SharedMemoryMapping(std::span<uint8_t> mapped_span, size_t size, const RandomToken& guid,
                      SectionMapper* mapper);

  uint8_t* raw_memory() const { return mapped_span_.data(); }

 private:
  void Unmap();

  std::span<uint8_t> mapped_span_;
  size_t size_ = 0;
  RandomToken guid_;
  GuardedPtr<SectionMapper> mapper_;
};

// A view that can only be read.
class ReadOnlySharedMapping : public SharedMemoryMapping {
 public:
  ReadOnlySharedMapping() = default;
  ReadOnlySharedMapping(std::span<uint8_t> mapped_span, size_t size, const RandomToken& guid,
                        SectionMapper* mapper)
      : SharedMemoryMapping(mapped_span, size, guid, mapper) {}

  const void* memory() const { return raw_memory(); }
  // The requested bytes.
  std::span<const uint8_t> bytes() const { return {raw_memory(), size()}; }
};

// A view that can be read and written.
class WritableSharedMapping : public SharedMemoryMapping {
 public:
  WritableSharedMapping() = default;
  WritableSharedMapping(std::span<uint8_t> mapped_span, size_t size, const RandomToken& guid,
                        SectionMapper* mapper)
      : SharedMemoryMapping(mapped_span, size, guid, mapper) {}

  void* memory() const { return raw_memory(); }
  // The requested bytes.
  std::span<uint8_t> bytes() const { return {raw_memory(), size()}; }
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_SHARED_MEMORY_MAPPING_H_
