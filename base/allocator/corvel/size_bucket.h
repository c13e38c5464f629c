// Size buckets: the slots of one size, grouped into slot spans, with the
// lists that sort the spans by what they can still give.
//
// Lists: the active list holds spans that may have free or unprovisioned
// slots (or the sentinel span when there is none); the empty list holds
// spans without allocated slots whose pages are still committed; the
// decommitted list those whose pages were given back. Full spans are on no
// list and only counted. Every list is changed with the root lock held.

#ifndef BASE_ALLOCATOR_CORVEL_SIZE_BUCKET_H_
#define BASE_ALLOCATOR_CORVEL_SIZE_BUCKET_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/corvel_constants.h"
#include "base/allocator/corvel/slot_span.h"

namespace base {
struct CorvelRoot;
}  // namespace base

namespace base::corvel {

// One bucket of a root (`SizeBucket`).
struct SizeBucket {
  static constexpr uint32_t kPagesMask = 0xFF;
  static constexpr int kFullCountShift = 8;
  static constexpr uint32_t kMaxFullCount = (1u << 24) - 1;
  static constexpr int kReciprocalShift = 42;

  SlotSpan* active_head = nullptr;
  SlotSpan* empty_head = nullptr;
  SlotSpan* decommitted_head = nullptr;
  uint32_t slot_size = 0;
  // Bits 0 to 7: system pages per slot span, 0 for the sentinel bucket and
  // for a direct mapping's own bucket. Bits 8 to 31: the full spans.
  uint32_t packed = 0;
  // floor((2^42 - 1) / slot size) + 1, so that (offset * reciprocal) >> 42
  // divides an offset inside a span by the slot size.
  uint64_t reciprocal = 0;

  // A bucket of `size`-byte slots with the span size that wastes least.
  void Init(uint32_t size);
  // The sentinel bucket: stands for every size above the largest bucket.
  void InitSentinel();
  // The own bucket of a direct mapping whose slot is `size` bytes.
  void InitForLargeMapping(uint32_t size);
  // A bucket index that no size selects.
  void InitUnused();

  uint32_t pages_per_span() const { return packed & kPagesMask; }
  bool is_direct_mapped() const { return pages_per_span() == 0; }
  uint32_t full_count() const { return packed >> kFullCountShift; }
  size_t slots_per_span() const { return pages_per_span() * kSystemPageSize / slot_size; }
  size_t span_bytes() const {
    return RoundUp(pages_per_span() * kSystemPageSize, kPartitionPageSize);
  }
  void set_slot_size(uint32_t size);

  // The allocation slow path (`SizeBucket::AllocUncommon`), root lock held:
  // a direct mapping for the sentinel bucket, else a slot from the active
  // list, the empty or decommitted list, or a new span (aligned to
  // `alignment` when that exceeds a partition page, skipping the lists).
  // Returns the slot, or 0 only when `flags` allow it. May release and
  // retake the lock. Sets `*is_zeroed` when the slot is fresh memory.
  uintptr_t AllocUncommon(CorvelRoot* root, unsigned flags, size_t size, size_t alignment,
                          bool* is_zeroed);

  // Rebuilds the active list (`SizeBucket::PickActiveSpan`): empty spans go
  // to the empty or decommitted list, full ones leave it, and the first span
  // with a free list (else one with unprovisioned slots) becomes the head.
  // False when no span can give a slot; the head is then the sentinel.
  bool PickActiveSpan();

  // Takes a slot from `span` of this bucket, which becomes the active head:
  // pops its free list or provisions the next slots.
  uintptr_t AllocFromSpan(SlotSpan* span, CorvelRoot* root, size_t size);

  void IncrementFullCount();
  void DecrementFullCount();

 private:
  // Revives a committed span from the empty list, else a decommitted one.
  SlotSpan* TakeEmptySpan(CorvelRoot* root, unsigned flags, bool* is_zeroed);
  // Carves a new span out of the current super page, or a new one.
  SlotSpan* NewSlotSpan(CorvelRoot* root, unsigned flags, size_t alignment);
};
static_assert(sizeof(SizeBucket) == 40);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_SIZE_BUCKET_H_
