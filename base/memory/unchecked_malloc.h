// Heap allocation that reports running out of memory instead of ending the
// process, for callers with a way to go on without the memory. Free the
// memory with free().
//
// Carried only by the host programs (the `base_lifthost` library).

#ifndef BASE_MEMORY_UNCHECKED_MALLOC_H_
#define BASE_MEMORY_UNCHECKED_MALLOC_H_

#include <cstddef>

namespace base {

// `size` bytes, not zeroed, into `*result`; false (and null) when there is
// no memory for them.
[[nodiscard]] bool UncheckedMalloc(size_t size, void** result);

}  // namespace base

#endif  // BASE_MEMORY_UNCHECKED_MALLOC_H_
