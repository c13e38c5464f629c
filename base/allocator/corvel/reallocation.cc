// Reallocation and aligned allocation of `CorvelRoot`: both build on the
// bucket and large-mapping paths alike.

#include <cstring>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/crash_sites.h"
#include "base/allocator/corvel/large_mapping.h"
#include "base/allocator/corvel/thread_cache.h"
#include "base/check.h"

namespace base {

using corvel::SlotSpan;

// The block stays where it is, decided under the root lock, in two cases: a bucketed slot whose
// new request maps to the same slot size, or a large mapping that `TryResizeLargeMapping` resizes.
// Otherwise the block moves: allocate, copy the smaller of the old usable size and `size`, then
// free.
void* CorvelRoot::Realloc(unsigned flags, void* pointer, size_t size) {
  if (!pointer) return Alloc(flags, size);
  // A null pointer was handled above, so `Realloc(nullptr, 0)` allocates instead of freeing.
  if (size == 0) {
    Free(pointer);
    return nullptr;
  }
  // This is checked before the span is looked up, so a refused request leaves the old block
  // untouched.
  if (size > corvel::kMaxDirectMapped) {
    if (flags & kAllocReturnNull) return nullptr;
    corvel::AllocationTooLargeCrash(size);
  }

  SlotSpan* const span = SlotSpan::FromAddress(reinterpret_cast<uintptr_t>(pointer));
  CHECK(span->root() == this);
  size_t old_usable;
  {
    AllocatorLockGuard guard(lock);
    // This is read under the lock because the copy after the lock scope still needs it.
    old_usable = span->UsedSize() - extras_size;
    const size_t request = size + extras_size;
    if (!span->bucket->is_direct_mapped()) {
      const size_t index = corvel::BucketIndexForSize(request, bucket_distribution);
      // A request past the buckets gets a page-rounded size, which is compared the same way.
      const size_t new_slot_size = index == corvel::kSentinelBucketIndex
                                       ? corvel::RoundUp(request, corvel::kSystemPageSize)
                                       : buckets[index].slot_size;
      if (new_slot_size == span->bucket->slot_size) {
        // Spans that keep a raw size store the new exact request, so the usable size follows it.
        // For example, 70000 resized to 72000 reports 72000.
        if (span->has_raw_size()) span->set_raw_size(request);
        return pointer;
      }
    } else if (TryResizeLargeMapping(span, size)) {
      // The thread cache is told both the old and the new usable size of the resized mapping.
      if (thread_cache_enabled.load(std::memory_order_relaxed)) {
        ThreadCache::RecordInPlaceResize(old_usable, span->UsedSize() - extras_size);
      }
      return pointer;
    }
  }

  void* result = Alloc(flags, size);
  // If allocation fails, null is returned and the old block stays valid and allocated.
  if (!result) return nullptr;
  std::memcpy(result, pointer, old_usable < size ? old_usable : size);
  Free(pointer);
  return result;
}

void* CorvelRoot::AlignedAlloc(unsigned flags, size_t alignment, size_t size) {
  CHECK(corvel::IsPowerOfTwo(alignment));
  constexpr size_t kNaturalAlignment = 16;
  if (alignment <= kNaturalAlignment) return Alloc(flags, size);
  CHECK(alignment <= corvel::kMaxAlignment);

  void* result;
  // Example: size 100, alignment 64, no extras gives BitLength(99) = 7, so power = 128 and
  // max(128, 64) = 128. The request becomes 128.
  if (alignment <= corvel::kPartitionPageSize) {
    // Power-of-two slots lie at multiples of their size inside spans that
    // start on partition pages, so rounding the request up is enough.
    size_t request = size + extras_size;
    // This catches a sum that wrapped around.
    if (request < size) corvel::AllocationTooLargeCrash(size);
    const int length = corvel::internal::BitLength(request > 1 ? request - 1 : 0);
    // A bit length of 64 means no power of two fits. Power is then 0, the request falls back to
    // `alignment`, and the check below crashes.
    const size_t power = length < 64 ? size_t{1} << length : 0;
    request = (power > alignment ? power : alignment) - extras_size;
    // Subtracting `extras_size` from a too-small power can leave less than `size`.
    if (request < size) corvel::AllocationTooLargeCrash(size);
    result = Alloc(flags, request);
  } else {
    // Larger alignments are passed on to `Alloc`, which places the block itself.
    result = Alloc(flags, size, alignment);
  }
  CHECK(!result || (reinterpret_cast<uintptr_t>(result) & (alignment - 1)) == 0);
  return result;
}

void* CorvelAlignedAlloc(size_t alignment, size_t size) {
  return GetMallocRoot()->AlignedAlloc(0, alignment, size);
}

}  // namespace base
