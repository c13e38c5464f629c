// Sizes and places of the Corvel allocator's address space.
//
// Every layer of the allocator relies on these relations:
//   system page (4 KiB) | partition page (16 KiB) | super page (2 MiB);
//   a super page is aligned to its size, so the bits of an address below 21
//   give its place inside the super page, and bits 14 to 20 its partition
//   page.

#ifndef BASE_ALLOCATOR_CORVEL_CORVEL_CONSTANTS_H_
#define BASE_ALLOCATOR_CORVEL_CORVEL_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

namespace base::corvel {

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * kKiB;
inline constexpr size_t kGiB = 1024 * kMiB;

inline constexpr size_t kSystemPageShift = 12;
inline constexpr size_t kSystemPageSize = size_t{1} << kSystemPageShift;
inline constexpr size_t kPartitionPageShift = 14;
inline constexpr size_t kPartitionPageSize = size_t{1} << kPartitionPageShift;
inline constexpr size_t kSuperPageShift = 21;
inline constexpr size_t kSuperPageSize = size_t{1} << kSuperPageShift;
inline constexpr size_t kSuperPageOffsetMask = kSuperPageSize - 1;
inline constexpr size_t kSuperPageBaseMask = ~kSuperPageOffsetMask;
inline constexpr size_t kPartitionPagesPerSuperPage = kSuperPageSize / kPartitionPageSize;
inline constexpr size_t kSystemPagesPerPartitionPage = kPartitionPageSize / kSystemPageSize;

// Windows hands out address space in 64 KiB steps.
inline constexpr size_t kAllocationGranularity = 64 * kKiB;

// The largest request served at all, extras included: 2 GiB - 2 MiB.
inline constexpr size_t kMaxDirectMapped = 0x7FE00000;

// The largest bucket slot; anything above is mapped directly.
inline constexpr size_t kMaxBucketed = 983040;

// Slot sizes above this keep the requested size beside the span (one slot a
// span), so that their usable size is exactly the request.
inline constexpr size_t kMaxSlotSizeWithoutRawSize = 64 * kKiB;

// A slot span holds at most this many slots; the span's counters have room
// for 8191 but nothing legitimate comes near.
inline constexpr size_t kMaxSlotsPerSpan = 1024;

// Aligned allocation accepts alignments up to this.
inline constexpr size_t kMaxAlignment = kMiB;

// The quarantine bitmap of the heap scanner follows partition page 0 in
// every super page of a root whose quarantine mode is not 0.
inline constexpr size_t kQuarantineBitmapSize = 32 * kKiB;

constexpr uintptr_t RoundUp(uintptr_t value, size_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}
constexpr uintptr_t RoundDown(uintptr_t value, size_t alignment) {
  return value & ~(alignment - 1);
}
constexpr bool IsPowerOfTwo(size_t value) { return value && !(value & (value - 1)); }

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_CORVEL_CONSTANTS_H_
