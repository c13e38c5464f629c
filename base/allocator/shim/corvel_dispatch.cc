/*
 * Routes each slot of the shim's dispatch table into Corvel. New blocks come from the malloc root,
 * while resizing uses whichever root owns the block. `CorvelDispatch` lists these functions in
 * slot order and is the first head of the chain; tests swap that head, and tables put in front
 * forward to it through `next`. The batch and aligned realloc slots are built from the
 * single-block functions here instead of going back through the chain.
 */
#include "base/allocator/shim/corvel_dispatch.h"

#include <cstring>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/slot_span.h"
#include "base/immediate_crash.h"

namespace base::allocator_shim {

void* CorvelMalloc(const AllocatorDispatch*, size_t size, void*) {
  // Flag 0 is the checked path: a size that cannot be served ends the process as out of memory,
  // while `kAllocReturnNull` on the next function returns null instead.
  return GetMallocRoot()->Alloc(0, size);
}

void* CorvelMallocUnchecked(const AllocatorDispatch*, size_t size, void*) {
  return GetMallocRoot()->Alloc(CorvelRoot::kAllocReturnNull, size);
}

void* CorvelCalloc(const AllocatorDispatch*, size_t count, size_t size, void*) {
  size_t bytes;
  // The product must fit a `size_t`; 2 times (2^63 + 1), for example, wraps and traps.
  if (__builtin_mul_overflow(count, size, &bytes)) ImmediateCrash();
  bool is_zeroed = false;
  void* result = GetMallocRoot()->Alloc(0, bytes, corvel::kPartitionPageSize, &is_zeroed);
  // The whole usable size is cleared, not just `bytes`, so a recycled 200-byte slot holds no stale
  // data even in its tail.
  if (!is_zeroed) std::memset(result, 0, CorvelRoot::GetUsableSize(result));
  return result;
}

void* CorvelAlignedAlloc(const AllocatorDispatch*, size_t alignment, size_t size, void*) {
  return base::CorvelAlignedAlloc(alignment, size);
}

void* CorvelAlignedAllocSizeFirst(const AllocatorDispatch*, size_t size, size_t alignment, void*) {
  return base::CorvelAlignedAlloc(alignment, size);
}

void* CorvelRealloc(const AllocatorDispatch*, void* pointer, size_t size, void*) {
  // A block is resized by the root it came from; a new one comes from the
  // malloc root.
  CorvelRoot* root =
      pointer ? corvel::SlotSpan::FromAddress(reinterpret_cast<uintptr_t>(pointer))->root()
              : GetMallocRoot();
  return root->Realloc(CorvelRoot::kAllocNoHooks, pointer, size);
}

void CorvelFree(const AllocatorDispatch*, void* pointer, void*) { CorvelRoot::Free(pointer); }

size_t CorvelGetSizeEstimate(const AllocatorDispatch*, void* pointer, void*) {
  return pointer ? CorvelRoot::GetUsableSize(pointer) : 0;
}

uint32_t CorvelBatchMalloc(const AllocatorDispatch* self, size_t size, void** results,
                           uint32_t count, void* context) {
  // Each block comes from `CorvelMalloc` directly, and the full count is reported as stored.
  for (uint32_t i = 0; i < count; ++i) results[i] = CorvelMalloc(self, size, context);
  return count;
}

void CorvelBatchFree(const AllocatorDispatch* self, void** pointers, uint32_t count,
                     void* context) {
  for (uint32_t i = 0; i < count; ++i) CorvelFree(self, pointers[i], context);
}

void* CorvelAlignedRealloc(const AllocatorDispatch* self, void* pointer, size_t size,
                           size_t alignment, void* context) {
  // Size zero means free: null comes back whatever `pointer` was.
  if (size == 0) {
    CorvelFree(self, pointer, context);
    return nullptr;
  }
  // A fresh block is taken even when shrinking, so the result always meets the new alignment.
  void* result = base::CorvelAlignedAlloc(alignment, size);
  // On failure the old block is kept and null is returned; with no old block this is a plain
  // aligned allocation.
  if (!result || !pointer) return result;
  const size_t old_size = CorvelRoot::GetUsableSize(pointer);
  // The old usable size can exceed what was first asked for, so up to that many bytes are copied,
  // capped at the new size.
  std::memcpy(result, pointer, old_size < size ? old_size : size);
  CorvelFree(self, pointer, context);
  return result;
}

// Entries follow the slot numbers of `DispatchSlot`; slots 9 and 13 are empty, and slot 12 reuses
// `CorvelFree` because aligned blocks are ordinary blocks of the root.
constinit const AllocatorDispatch CorvelDispatch = {
    &CorvelMalloc,
    &CorvelMallocUnchecked,
    &CorvelCalloc,
    &CorvelAlignedAlloc,
    &CorvelRealloc,
    &CorvelFree,
    &CorvelGetSizeEstimate,
    &CorvelBatchMalloc,
    &CorvelBatchFree,
    nullptr,
    &CorvelAlignedAllocSizeFirst,
    &CorvelAlignedRealloc,
    &CorvelFree,
    nullptr,
};

namespace internal {
constinit std::atomic<const AllocatorDispatch*> g_dispatch_head{&CorvelDispatch};
}  // namespace internal

const AllocatorDispatch* SetDispatchHeadForTesting(const AllocatorDispatch* head) {
  // Returns the previous head, so the caller can restore it when its table goes away.
  return internal::g_dispatch_head.exchange(head, std::memory_order_acq_rel);
}

}  // namespace base::allocator_shim
