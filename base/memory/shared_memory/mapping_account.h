// The process-wide account of mapped shared memory.
//
// Every view counts with its size rounded up to 64 KiB, and the total stays
// below 32 GiB, so that a process cannot exhaust its address space through
// shared memory alone. Lock-free.

#ifndef BASE_MEMORY_SHARED_MEMORY_MAPPING_ACCOUNT_H_
#define BASE_MEMORY_SHARED_MEMORY_MAPPING_ACCOUNT_H_

#include <cstddef>
#include <cstdint>

namespace base::internal {

// The limit of the total; a reservation that would reach it fails.
inline constexpr uint64_t kMappingAccountLimit = uint64_t{1} << 35;
// The unit sizes are rounded up to.
inline constexpr uint64_t kMappingAccountUnit = 65536;

// Adds `size`, rounded up, to the total; false (changing nothing) when the
// rounding overflows or the total would reach the limit.
bool ReserveMappingSpace(size_t size);

// Takes back what `ReserveMappingSpace(size)` added.
void ReleaseMappingSpace(size_t size);

// The current total.
uint64_t MappedSpaceTotal();

}  // namespace base::internal

#endif  // BASE_MEMORY_SHARED_MEMORY_MAPPING_ACCOUNT_H_
