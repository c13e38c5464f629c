// Cryptographically strong random bytes.
//
// The bytes come from the system generator (RtlGenRandom), or from the
// cryptography library's generator (seeded from the system) once the
// feature "UseBoringSSLForRandBytes" selects it. Safe from any
// thread. There is no failure result: a generator that fails ends the
// process, since callers use these bytes as secrets and identities.

#ifndef BASE_RANDOM_RANDOM_H_
#define BASE_RANDOM_RANDOM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

// Fills the `length` bytes at `buffer` with random bytes or stops the process.
void FillRandomBytes(void* buffer, size_t length);

// A random 64-bit value from `FillRandomBytes`.
uint64_t RandomUint64();

namespace internal {

// Whether the feature "UseBoringSSLForRandBytes" is on. Written once, by
// `CacheRandBytesFeatureState` when the feature list finishes initialising;
// until then (and in processes without a feature list) it is false and the
// system generator is used. Read without a lock on every fill.
extern std::atomic<bool> g_use_boringssl_for_rand_bytes;

// Where `FillRandomBytes` takes its bytes from.
enum class RandomSource { kSystem, kCryptoLibrary };

// Called with the source of every fill while set; tests use it to tell the
// sources apart, since their bytes look alike. Null removes it.
using RandomSourceProbe = void (*)(RandomSource source);
void SetRandomSourceProbeForTesting(RandomSourceProbe probe);

// Fills `chunk` with `length` random bytes; false on failure.
using RandomChunkFiller = bool (*)(void* chunk, uint32_t length);

// Fills `buffer` front to back in chunks of at most `max_chunk` bytes (1 to
// 0xFFFFFFFF) with `filler`; a failing chunk stops the process with a trap.
void FillRandomBytesInChunks(void* buffer, size_t length, uint32_t max_chunk,
                             RandomChunkFiller filler);

}  // namespace internal
}  // namespace base

#endif  // BASE_RANDOM_RANDOM_H_
