/*
 * Forwards to the shim's unchecked malloc and reports success as a non-null result.
 */
#include "base/memory/unchecked_malloc.h"

#include "base/allocator/shim/allocator_shim.h"

namespace base {

bool UncheckedMalloc(size_t size, void** result) {
  *result = allocator_shim::ShimMallocUnchecked(size);
  return *result != nullptr;
}

}  // namespace base
