// Fast non-cryptographic hashes for the foundation's hash tables.
//
// The values are stable across processes and builds, but they are not a
// defence against inputs chosen to collide: never use them where an attacker
// picks the keys and a collision costs more than time.

#ifndef BASE_HASH_HASH_H_
#define BASE_HASH_HASH_H_

#include <cstddef>
#include <cstdint>

namespace base {

// CityHash64 (version 1.1) of the `length` bytes at `data`. Zero bytes hash
// to 0x9AE16A3B2F90404F.
uint64_t HashBytes(const void* data, size_t length);

// Mixes two integers into one hash by multiplying their 32-bit halves with
// odd constants. For hash tables only: it is not uniform enough for sharding.
uint64_t HashIntPair(uint64_t a, uint64_t b);

}  // namespace base

#endif  // BASE_HASH_HASH_H_
