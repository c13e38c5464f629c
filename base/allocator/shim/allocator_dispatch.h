// The table of allocation functions that every heap call of a module goes
// through (`AllocatorDispatch`), and the process-wide head of the chain.
//
// Every function gets the table it was found in first, so a table that
// wraps another can reach its `next`, and an opaque context last, which the
// shim always passes as null. The head starts at `CorvelDispatch`, which
// routes to the malloc root; nothing in this library changes it, and tests
// put counting tables in front of it.

#ifndef BASE_ALLOCATOR_SHIM_ALLOCATOR_DISPATCH_H_
#define BASE_ALLOCATOR_SHIM_ALLOCATOR_DISPATCH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base::allocator_shim {

// One table of allocation functions; the slots are in this order.
struct AllocatorDispatch {
  using AllocFn = void* (*)(const AllocatorDispatch* self, size_t size, void* context);
  using AllocZeroInitializedFn = void* (*)(const AllocatorDispatch* self, size_t count, size_t size,
                                           void* context);
  using AllocAlignedFn = void* (*)(const AllocatorDispatch* self, size_t alignment, size_t size,
                                   void* context);
  using ReallocFn = void* (*)(const AllocatorDispatch* self, void* pointer, size_t size,
                              void* context);
  using FreeFn = void (*)(const AllocatorDispatch* self, void* pointer, void* context);
  using GetSizeEstimateFn = size_t (*)(const AllocatorDispatch* self, void* pointer, void* context);
  using BatchMallocFn = uint32_t (*)(const AllocatorDispatch* self, size_t size, void** results,
                                     uint32_t count, void* context);
  using BatchFreeFn = void (*)(const AllocatorDispatch* self, void** pointers, uint32_t count,
                               void* context);
  using AlignedMallocFn = void* (*)(const AllocatorDispatch* self, size_t size, size_t alignment,
                                    void* context);
  using AlignedReallocFn = void* (*)(const AllocatorDispatch* self, void* pointer, size_t size,
                                     size_t alignment, void* context);

  // 0: never null; the process ends when memory runs out.
  AllocFn alloc;
  // 1: null when memory runs out.
  AllocFn alloc_unchecked;
  // 2: count times size zero bytes; an overflowing product traps.
  AllocZeroInitializedFn alloc_zero_initialized;
  // 3: (alignment, size).
  AllocAlignedFn alloc_aligned;
  // 4: null only for size 0.
  ReallocFn realloc;
  // 5: null is ignored.
  FreeFn free;
  // 6: the usable size, 0 for null.
  GetSizeEstimateFn get_size_estimate;
  // 7: stores up to count results, returns how many.
  BatchMallocFn batch_malloc;
  // 8
  BatchFreeFn batch_free;
  // 9: reserved; null and never called.
  void* reserved;
  // 10: (size, alignment), the order of the Windows aligned functions.
  AlignedMallocFn aligned_malloc;
  // 11: never resizes in place.
  AlignedReallocFn aligned_realloc;
  // 12
  FreeFn aligned_free;
  // 13: the table a wrapping table forwards to.
  const AllocatorDispatch* next;
};

// The table that routes to the malloc root of Corvel.
extern const AllocatorDispatch CorvelDispatch;

namespace internal {
extern constinit std::atomic<const AllocatorDispatch*> g_dispatch_head;
}  // namespace internal

// The first table, read by every shim entry.
inline const AllocatorDispatch* GetDispatchHead() {
  return internal::g_dispatch_head.load(std::memory_order_relaxed);
}

// Makes `head` the first table and returns the one it replaces. For tests:
// the caller restores the old head before `head` goes away, and allocations
// made through one table must be freed through a table that understands
// them (a table that forwards everything to `next` does).
const AllocatorDispatch* SetDispatchHeadForTesting(const AllocatorDispatch* head);

}  // namespace base::allocator_shim

#endif  // BASE_ALLOCATOR_SHIM_ALLOCATOR_DISPATCH_H_
