/*
 * Binds heap entry points to the dispatch chain. Each entry reads the head again on every call and
 * invokes one slot with a null context. malloc, calloc, realloc and _recalloc loop while a slot
 * returns null and `ShouldRetry` agrees. The retry switch and the sized handler are relaxed
 * atomics read at each failure.
 */
#include "base/allocator/shim/allocator_shim.h"

#include <atomic>
#include <cstring>
#include <new>

#include "base/allocator/shim/allocator_dispatch.h"
#include "base/immediate_crash.h"

namespace base::allocator_shim {
namespace {

// Off by default, so a failed slot returns its null result straight to the caller.
constinit std::atomic<bool> g_call_new_handler{false};
constinit std::atomic<SizedNewHandler> g_sized_new_handler{nullptr};

// The flag is checked first, so no handler runs while retries are switched off.
bool ShouldRetry(size_t size) {
  return g_call_new_handler.load(std::memory_order_relaxed) && ShimCallNewHandler(size);
}

}  // namespace

void SetCallNewHandlerOnMallocFailure(bool value) {
  g_call_new_handler.store(value, std::memory_order_relaxed);
}

void SetSizedNewHandler(SizedNewHandler handler) {
  g_sized_new_handler.store(handler, std::memory_order_relaxed);
}

bool ShimCallNewHandler(size_t size) {
  // A sized handler, when set, is the only one asked; the C++ handler is then ignored.
  if (const SizedNewHandler sized = g_sized_new_handler.load(std::memory_order_relaxed)) {
    return sized(size);
  }
  const std::new_handler handler = std::get_new_handler();
  if (!handler) return false;
  // A C++ handler gives up by throwing, which must not cross malloc's C
  // callers: it ends the retry instead.
  try {
    handler();
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void* ShimMalloc(size_t size) {
  for (;;) {
    // The head is reloaded on each attempt, so a table installed while the handler ran is used on
    // the retry.
    const AllocatorDispatch* dispatch = GetDispatchHead();
    void* result = dispatch->alloc(dispatch, size, nullptr);
    if (result || !ShouldRetry(size)) return result;
  }
}

void* ShimMallocBase(size_t size) { return ShimMalloc(size); }

void* ShimMallocUnchecked(size_t size) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  return dispatch->alloc_unchecked(dispatch, size, nullptr);
}

void* ShimCalloc(size_t count, size_t size) {
  for (;;) {
    const AllocatorDispatch* dispatch = GetDispatchHead();
    void* result = dispatch->alloc_zero_initialized(dispatch, count, size, nullptr);
    // The handler is told `size`, not the product: calloc(4, 100) failing asks about 100.
    if (result || !ShouldRetry(size)) return result;
  }
}

void* ShimRealloc(void* pointer, size_t size) {
  for (;;) {
    const AllocatorDispatch* dispatch = GetDispatchHead();
    void* result = dispatch->realloc(dispatch, pointer, size, nullptr);
    // A null result for size 0 is realloc freeing the block, so it is returned without asking the
    // handler.
    if (result || size == 0 || !ShouldRetry(size)) return result;
  }
}

void ShimFree(void* pointer) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  dispatch->free(dispatch, pointer, nullptr);
}

void* ShimRecalloc(void* pointer, size_t count, size_t size) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  // The old usable size is read before reallocating, because afterwards `pointer` may no longer be
  // valid.
  const size_t old_size = pointer ? dispatch->get_size_estimate(dispatch, pointer, nullptr) : 0;
  size_t bytes;
  // The product is checked before any reallocation, so an overflow traps with the old block
  // untouched.
  if (__builtin_mul_overflow(count, size, &bytes)) ImmediateCrash();
  void* result;
  for (;;) {
    dispatch = GetDispatchHead();
    result = dispatch->realloc(dispatch, pointer, bytes, nullptr);
    if (result || bytes == 0 || !ShouldRetry(bytes)) break;
  }
  // Only the grown part: bytes the caller had (up to the old usable size)
  // keep their contents.
  if (result && bytes > old_size) {
    // For an old usable size of 24 and a new size of 40, bytes 24 to 39 are zeroed; a shrink
    // zeroes nothing.
    std::memset(static_cast<char*>(result) + old_size, 0, bytes - old_size);
  }
  return result;
}

size_t ShimGetSizeEstimate(void* pointer) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  return dispatch->get_size_estimate(dispatch, pointer, nullptr);
}

// The aligned and batch entries make a single call with no retry, and a null result comes back as
// is.
void* ShimAlignedAlloc(size_t alignment, size_t size) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  return dispatch->alloc_aligned(dispatch, alignment, size, nullptr);
}

void* ShimAlignedMalloc(size_t size, size_t alignment) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  return dispatch->aligned_malloc(dispatch, size, alignment, nullptr);
}

void* ShimAlignedRealloc(void* pointer, size_t size, size_t alignment) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  return dispatch->aligned_realloc(dispatch, pointer, size, alignment, nullptr);
}

void ShimAlignedFree(void* pointer) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  dispatch->aligned_free(dispatch, pointer, nullptr);
}

uint32_t ShimBatchMalloc(size_t size, void** results, uint32_t count) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  return dispatch->batch_malloc(dispatch, size, results, count, nullptr);
}

void ShimBatchFree(void** pointers, uint32_t count) {
  const AllocatorDispatch* dispatch = GetDispatchHead();
  dispatch->batch_free(dispatch, pointers, count, nullptr);
}

}  // namespace base::allocator_shim
