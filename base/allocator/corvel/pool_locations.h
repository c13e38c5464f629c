// Where the allocator's address-space pools lie, for the tests that every
// pointer holder makes inline: "is this address in pool N" is one AND and
// one compare, so this header stays small and free of system headers.

#ifndef BASE_ALLOCATOR_CORVEL_POOL_LOCATIONS_H_
#define BASE_ALLOCATOR_CORVEL_POOL_LOCATIONS_H_

#include <cstddef>
#include <cstdint>

namespace base::corvel {

// Pool handles.
enum PoolHandle : uint8_t {
  kRegularPoolHandle = 1,
  kGuardedPoolHandle = 2,
  kConfigurablePoolHandle = 3,
};
inline constexpr size_t kNumPools = 3;

// Where the pools lie: base all ones and mask 0 while a pool does not exist.
// Written once by `AddressSpaceInit` before any root is published.
struct PoolLocations {
  uintptr_t base[kNumPools] = {~uintptr_t{0}, ~uintptr_t{0}, ~uintptr_t{0}};
  uintptr_t mask[kNumPools] = {0, 0, 0};
};
extern constinit PoolLocations g_pool_locations;

// The pool index (0 to 2) holding `address`, or -1 when none does.
inline int PoolIndexOf(uintptr_t address) {
  for (int i = 0; i < static_cast<int>(kNumPools); ++i) {
    if ((address & g_pool_locations.mask[i]) == g_pool_locations.base[i]) return i;
  }
  return -1;
}

inline bool IsInPool(uint8_t handle, uintptr_t address) {
  return (address & g_pool_locations.mask[handle - 1]) == g_pool_locations.base[handle - 1];
}

// Whether `address` lies in a pool that holds slots of a root: the regular
// or the guarded pool (the configurable pool never exists in this library).
inline bool IsInAnyRootPool(uintptr_t address) {
  return IsInPool(kRegularPoolHandle, address) || IsInPool(kGuardedPoolHandle, address);
}

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_POOL_LOCATIONS_H_
