// Direct mappings: requests above the largest bucket get a reservation of
// their own, a whole number of 2 MiB units of the root's pool.
//
// Layout of a mapping's reservation R:
//   [R, R + 4 KiB)            guard
//   [R + 4 KiB, R + 8 KiB)    metadata page: its first word is the root; the
//                             slot's entry E (laid out as in slot_span.h),
//                             the entry after E (the raw size), the mapping's
//                             own `SizeBucket` at E + 64 and the
//                             `LargeMapping` right after it
//   [R + 8 KiB, R + 16 KiB)   side table (guarded pool only) and guard
//   R + alignment             the slot (R + 16 KiB unless aligned), committed
//                             for its slot size; the rest stays reserved.
// The offset table holds k for the k-th unit of R. The mapping's bucket has
// 0 pages per span, which marks its span as a direct mapping; its slot size
// is the request rounded up to 4 KiB, and the span keeps the request as its
// raw size, so the usable size is exactly the request.

#ifndef BASE_ALLOCATOR_CORVEL_LARGE_MAPPING_H_
#define BASE_ALLOCATOR_CORVEL_LARGE_MAPPING_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/size_bucket.h"
#include "base/allocator/corvel/slot_span.h"

namespace base {
struct CorvelRoot;
}  // namespace base

namespace base::corvel {

// The record of one direct mapping (`LargeMapping`).
struct LargeMapping {
  // Links in the root's list of mappings, newest first.
  LargeMapping* next;
  LargeMapping* prev;
  SizeBucket* bucket;
  // A multiple of 2 MiB.
  uint64_t reservation_size;
  // The slot's alignment minus 16 KiB (0 unless aligned).
  uint64_t padding;

  static SizeBucket* BucketOf(SlotSpan* span) {
    return reinterpret_cast<SizeBucket*>(reinterpret_cast<uintptr_t>(span) +
                                         2 * kMetadataEntrySize);
  }
  static LargeMapping* FromSpan(SlotSpan* span) {
    return reinterpret_cast<LargeMapping*>(reinterpret_cast<uintptr_t>(BucketOf(span)) +
                                           sizeof(SizeBucket));
  }
};

// Maps a slot of `size` bytes (extras included) for the sentinel bucket's
// slow path; the root lock is held on entry and on return but released
// around the system calls. Returns 0 only with kAllocReturnNull (or
// kAllocFastPathOrReturnNull), leaving the root as it was.
uintptr_t AllocateLargeMapping(CorvelRoot* root, unsigned flags, size_t size, size_t alignment,
                               bool* is_zeroed);

// Gives back the mapping of `span`, whose only slot was freed; the root lock
// is held on entry and on return but released around the system calls.
void ReleaseLargeMapping(CorvelRoot* root, SlotSpan* span);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_LARGE_MAPPING_H_
