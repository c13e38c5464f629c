// A dispatch table for tests that counts the calls of each slot, notes the
// largest size asked for, and forwards every call to the table it was put
// in front of (or, above an optional bound, refuses it).

#ifndef BASE_ALLOCATOR_SHIM_COUNTING_DISPATCH_FOR_TESTING_H_
#define BASE_ALLOCATOR_SHIM_COUNTING_DISPATCH_FOR_TESTING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/shim/allocator_dispatch.h"

namespace base::allocator_shim::test {

// The slots by number, as the table lays them out.
enum DispatchSlot : int {
  kAllocSlot = 0,
  kAllocUncheckedSlot = 1,
  kAllocZeroInitializedSlot = 2,
  kAllocAlignedSlot = 3,
  kReallocSlot = 4,
  kFreeSlot = 5,
  kGetSizeEstimateSlot = 6,
  kBatchMallocSlot = 7,
  kBatchFreeSlot = 8,
  kAlignedMallocSlot = 10,
  kAlignedReallocSlot = 11,
  kAlignedFreeSlot = 12,
  kSlotCount = 14,
};

// Call counts of every slot.
struct SlotCounts {
  uint32_t calls[kSlotCount] = {};

  uint32_t total() const {
    uint32_t sum = 0;
    for (uint32_t count : calls) sum += count;
    return sum;
  }
  SlotCounts operator-(const SlotCounts& earlier) const {
    SlotCounts difference;
    for (int i = 0; i < kSlotCount; ++i) difference.calls[i] = calls[i] - earlier.calls[i];
    return difference;
  }
};

// While it exists, every shim call of the module is counted: it puts its
// table at the head of the dispatch chain and restores the old head when it
// goes. Counts are atomic, so other threads' calls count too. The table and
// counts are static, so a call that read the head just before the restore
// still finds them. One at a time.
class ScopedCountingDispatch {
 public:
  // Requests above `refuse_above` bytes are counted and answered with null,
  // as when memory runs out, so that a test sees an oversized request as a
  // failed allocation (operator new throws std::bad_alloc) rather than
  // have the process stopped.
  explicit ScopedCountingDispatch(size_t refuse_above = SIZE_MAX) {
    for (auto& count : calls_) count.store(0);
    largest_request_.store(0);
    refuse_above_.store(refuse_above);
    table_.next = GetDispatchHead();
    SetDispatchHeadForTesting(&table_);
  }
  ~ScopedCountingDispatch() { SetDispatchHeadForTesting(table_.next); }
  ScopedCountingDispatch(const ScopedCountingDispatch&) = delete;
  ScopedCountingDispatch& operator=(const ScopedCountingDispatch&) = delete;

  SlotCounts counts() const {
    SlotCounts result;
    for (int i = 0; i < kSlotCount; ++i) result.calls[i] = calls_[i].load();
    return result;
  }

  // The largest size any allocating call asked for (count times size for
  // zeroed memory).
  size_t largest_request() const { return largest_request_.load(); }

 private:
  using D = AllocatorDispatch;

  static void Count(int slot) { calls_[slot].fetch_add(1, std::memory_order_relaxed); }
  // False when the request is to be refused.
  [[nodiscard]] static bool CountRequest(int slot, size_t size) {
    Count(slot);
    size_t largest = largest_request_.load(std::memory_order_relaxed);
    while (size > largest && !largest_request_.compare_exchange_weak(largest, size)) {
    }
    return size <= refuse_above_.load(std::memory_order_relaxed);
  }
  static const D* Next(const D* self) { return self->next; }

  static void* Alloc(const D* self, size_t size, void* context) {
    if (!CountRequest(kAllocSlot, size)) return nullptr;
    return Next(self)->alloc(Next(self), size, context);
  }
  static void* AllocUnchecked(const D* self, size_t size, void* context) {
    if (!CountRequest(kAllocUncheckedSlot, size)) return nullptr;
    return Next(self)->alloc_unchecked(Next(self), size, context);
  }
  static void* AllocZeroInitialized(const D* self, size_t count, size_t size, void* context) {
    if (!CountRequest(kAllocZeroInitializedSlot, count * size)) return nullptr;
    return Next(self)->alloc_zero_initialized(Next(self), count, size, context);
  }
  static void* AllocAligned(const D* self, size_t alignment, size_t size, void* context) {
    if (!CountRequest(kAllocAlignedSlot, size)) return nullptr;
    return Next(self)->alloc_aligned(Next(self), alignment, size, context);
  }
  static void* Realloc(const D* self, void* pointer, size_t size, void* context) {
    if (!CountRequest(kReallocSlot, size)) return nullptr;
    return Next(self)->realloc(Next(self), pointer, size, context);
  }
  static void Free(const D* self, void* pointer, void* context) {
    Count(kFreeSlot);
    Next(self)->free(Next(self), pointer, context);
  }
  static size_t GetSizeEstimate(const D* self, void* pointer, void* context) {
    Count(kGetSizeEstimateSlot);
    return Next(self)->get_size_estimate(Next(self), pointer, context);
  }
  static uint32_t BatchMalloc(const D* self, size_t size, void** results, uint32_t count,
                              void* context) {
    if (!CountRequest(kBatchMallocSlot, size)) return 0;
    return Next(self)->batch_malloc(Next(self), size, results, count, context);
  }
  static void BatchFree(const D* self, void** pointers, uint32_t count, void* context) {
    Count(kBatchFreeSlot);
    Next(self)->batch_free(Next(self), pointers, count, context);
  }
  static void* AlignedMalloc(const D* self, size_t size, size_t alignment, void* context) {
    if (!CountRequest(kAlignedMallocSlot, size)) return nullptr;
    return Next(self)->aligned_malloc(Next(self), size, alignment, context);
  }
  static void* AlignedRealloc(const D* self, void* pointer, size_t size, size_t alignment,
                              void* context) {
    if (!CountRequest(kAlignedReallocSlot, size)) return nullptr;
    return Next(self)->aligned_realloc(Next(self), pointer, size, alignment, context);
  }
  static void AlignedFree(const D* self, void* pointer, void* context) {
    Count(kAlignedFreeSlot);
    Next(self)->aligned_free(Next(self), pointer, context);
  }

  static inline D table_ = {&Alloc,       &AllocUnchecked, &AllocZeroInitialized, &AllocAligned,
                            &Realloc,     &Free,           &GetSizeEstimate,      &BatchMalloc,
                            &BatchFree,   nullptr,         &AlignedMalloc,        &AlignedRealloc,
                            &AlignedFree, nullptr};
  static inline std::atomic<uint32_t> calls_[kSlotCount] = {};
  static inline std::atomic<size_t> largest_request_{0};
  static inline std::atomic<size_t> refuse_above_{SIZE_MAX};
};

}  // namespace base::allocator_shim::test

#endif  // BASE_ALLOCATOR_SHIM_COUNTING_DISPATCH_FOR_TESTING_H_
