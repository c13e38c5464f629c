// The slot functions of `CorvelDispatch`: the shim's routes into the malloc
// root of Corvel. Each takes the dispatch table first and a context last,
// and ignores both.

#ifndef BASE_ALLOCATOR_SHIM_CORVEL_DISPATCH_H_
#define BASE_ALLOCATOR_SHIM_CORVEL_DISPATCH_H_

#include <cstddef>
#include <cstdint>

#include "base/allocator/shim/allocator_dispatch.h"

namespace base::allocator_shim {

void* CorvelMalloc(const AllocatorDispatch* self, size_t size, void* context);
void* CorvelMallocUnchecked(const AllocatorDispatch* self, size_t size, void* context);
// Traps when count times size overflows; zero-fills unless the memory is
// known to be fresh.
void* CorvelCalloc(const AllocatorDispatch* self, size_t count, size_t size, void* context);
// Alignment 0 or not a power of two traps.
void* CorvelAlignedAlloc(const AllocatorDispatch* self, size_t alignment, size_t size,
                         void* context);
// The same with the size first (slot 10).
void* CorvelAlignedAllocSizeFirst(const AllocatorDispatch* self, size_t size, size_t alignment,
                                  void* context);
// Reallocation on the block's own root, without the allocation hooks.
void* CorvelRealloc(const AllocatorDispatch* self, void* pointer, size_t size, void* context);
void CorvelFree(const AllocatorDispatch* self, void* pointer, void* context);
// The usable size of a block of the allocator; 0 for null.
size_t CorvelGetSizeEstimate(const AllocatorDispatch* self, void* pointer, void* context);
uint32_t CorvelBatchMalloc(const AllocatorDispatch* self, size_t size, void** results,
                           uint32_t count, void* context);
void CorvelBatchFree(const AllocatorDispatch* self, void** pointers, uint32_t count, void* context);
// Always moves: a new aligned block, the smaller size copied, the old block
// freed. Size 0 frees and returns null.
void* CorvelAlignedRealloc(const AllocatorDispatch* self, void* pointer, size_t size,
                           size_t alignment, void* context);

}  // namespace base::allocator_shim

#endif  // BASE_ALLOCATOR_SHIM_CORVEL_DISPATCH_H_
