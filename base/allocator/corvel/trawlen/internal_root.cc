/*
 * Provides the scanner's internal root, set up on first use, and the raw allocate and free calls
 * that every internal container goes through.
 */
#include "base/allocator/corvel/trawlen/internal_root.h"

#include "base/immediate_crash.h"

namespace base::corvel {
namespace {

constinit CorvelRoot g_internal_root_storage;

// Recorded option 3 only: no cache, no quarantine, no counts.
constexpr RootOptions kInternalRootOptions = {0, 0, 0, 1, 0, 0, 0};

}  // namespace

CorvelRoot* GetInternalRoot() {
  // A function-local static runs the Init lambda only once, even when threads race on the first
  // call.
  static CorvelRoot* const root = [] {
    g_internal_root_storage.Init(kInternalRootOptions);
    return &g_internal_root_storage;
  }();
  return root;
}

void* InternalAlloc(size_t count, size_t size) {
  size_t bytes;
  // A product that wrapped would return a block smaller than count elements, so overflow traps
  // instead.
  if (__builtin_mul_overflow(count, size, &bytes)) ImmediateCrash();
  return GetInternalRoot()->Alloc(0, bytes);
}

void InternalFree(void* pointer) { CorvelRoot::Free(pointer); }

}  // namespace base::corvel
