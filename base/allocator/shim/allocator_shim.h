// The allocator shim: the entries that the C runtime's heap functions and
// operator new and delete of every foundation-based module are bound to.
//
// Each entry reads the dispatch head and calls one slot of it with a null
// context. The shim adds the retry loop through the new handler (off unless
// `SetCallNewHandlerOnMallocFailure` switches it on) and the overflow check
// and zeroing of `_recalloc`. It holds no lock and runs before any other
// initialisation of the module: the C runtime's start-up allocates through
// it.

#ifndef BASE_ALLOCATOR_SHIM_ALLOCATOR_SHIM_H_
#define BASE_ALLOCATOR_SHIM_ALLOCATOR_SHIM_H_

#include <cstddef>
#include <cstdint>

namespace base::allocator_shim {

// malloc and operator new's allocation: slot 0, with the retry loop.
void* ShimMalloc(size_t size);

// The runtime's internal malloc: the same as `ShimMalloc`. (msvcrt.dll keeps
// its internal allocations on its own heap, so nothing here calls it.)
void* ShimMallocBase(size_t size);

// Slot 1 once: null when memory runs out, for code that handles that.
void* ShimMallocUnchecked(size_t size);

// calloc: slot 2 with the retry loop; the handler is asked about `size`.
void* ShimCalloc(size_t count, size_t size);

// realloc: slot 4; retries only for a size above 0 (a null result for size
// 0 is the free it asked for).
void* ShimRealloc(void* pointer, size_t size);

// free and operator delete: slot 5.
void ShimFree(void* pointer);

// _recalloc: reallocates to count times size (an overflow traps) and zeroes
// the bytes from the old usable size up to the new size.
void* ShimRecalloc(void* pointer, size_t count, size_t size);

// _msize: slot 6; 0 for null.
size_t ShimGetSizeEstimate(void* pointer);

// Aligned operator new: slot 3.
void* ShimAlignedAlloc(size_t alignment, size_t size);

// _aligned_malloc, _aligned_realloc and _aligned_free: slots 10, 11, 12.
void* ShimAlignedMalloc(size_t size, size_t alignment);
void* ShimAlignedRealloc(void* pointer, size_t size, size_t alignment);
void ShimAlignedFree(void* pointer);

// Slots 7 and 8.
uint32_t ShimBatchMalloc(size_t size, void** results, uint32_t count);
void ShimBatchFree(void** pointers, uint32_t count);

// Calls the installed new handler once: false when none is installed or it
// gave up by throwing std::bad_alloc, true when it returned (memory may have
// been freed, so the caller tries again). The C++ handler takes no size, so
// `size` is only what the caller failed to get.
bool ShimCallNewHandler(size_t size);

// Whether a failed allocation asks the new handler and tries again. Off at
// start; nothing in this library switches it on.
void SetCallNewHandlerOnMallocFailure(bool value);

// A new handler that learns the size that could not be allocated; true to
// try again. When one is set, `ShimCallNewHandler` asks it instead of the C++
// handler. Set before other threads start; null removes it.
using SizedNewHandler = bool (*)(size_t size);
void SetSizedNewHandler(SizedNewHandler handler);

}  // namespace base::allocator_shim

#endif  // BASE_ALLOCATOR_SHIM_ALLOCATOR_SHIM_H_
