// Binds operator new and delete of this module to the shim.
//
// Defined here, these replace the static C++ runtime's own in every
// foundation-based module. A null result follows the standard new-handler
// loop and throws std::bad_alloc; with Corvel behind the shim it never
// comes, since running out of memory ends the process.

#include <cstddef>
#include <new>

#include "base/allocator/shim/allocator_shim.h"

namespace {

using base::allocator_shim::ShimAlignedAlloc;
using base::allocator_shim::ShimFree;
using base::allocator_shim::ShimMalloc;

// The standard new loop. Each null result calls the C++ new handler and tries again, and with no
// handler it throws std::bad_alloc. When shim retries are switched on, ShimMalloc has already
// consulted the handler before returning null.
template <typename Allocate>
void* NewOrThrow(Allocate allocate) {
  for (;;) {
    if (void* result = allocate()) return result;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* New(size_t size) {
  return NewOrThrow([size] { return ShimMalloc(size); });
}

void* NewAligned(size_t size, std::align_val_t alignment) {
  // std::align_val_t is unwrapped to size_t and passed first, the argument order of slot 3.
  return NewOrThrow([=] { return ShimAlignedAlloc(static_cast<size_t>(alignment), size); });
}

// Turns the throwing forms into the nothrow ones: std::bad_alloc becomes a null result. Any other
// exception would leave this noexcept function and call std::terminate.
template <typename Allocate>
void* NewOrNull(Allocate allocate) noexcept {
  try {
    return allocate();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Scalar and array forms share one path, because the shim keeps no record of which form allocated
// a block.
void* operator new(size_t size) { return New(size); }
void* operator new[](size_t size) { return New(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return NewOrNull([size] { return New(size); });
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return NewOrNull([size] { return New(size); });
}
void* operator new(size_t size, std::align_val_t alignment) { return NewAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) {
  return NewAligned(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewOrNull([=] { return NewAligned(size, alignment); });
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return NewOrNull([=] { return NewAligned(size, alignment); });
}

// Every delete form, sized or aligned, ignores its extra arguments and goes to ShimFree. So memory
// from aligned new (slot 3) is released through slot 5, not through ShimAlignedFree.
void operator delete(void* pointer) noexcept { ShimFree(pointer); }
void operator delete[](void* pointer) noexcept { ShimFree(pointer); }
void operator delete(void* pointer, size_t) noexcept { ShimFree(pointer); }
void operator delete[](void* pointer, size_t) noexcept { ShimFree(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { ShimFree(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { ShimFree(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { ShimFree(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { ShimFree(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { ShimFree(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { ShimFree(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  ShimFree(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  ShimFree(pointer);
}
