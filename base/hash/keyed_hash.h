// Hashes for hash tables whose keys another process chooses.
//
// A fixed hash (base/hash/hash.h) lets whoever picks the keys pick ones
// that share a bucket, and then every insert and look-up walks all of
// them. These hash with SipHash-2-4, a family made to resist chosen
// collisions, under a secret key: one drawn per process from the random
// source, which never leaves the process, so keys from outside cost what
// random ones cost. The values differ from process to process: use them
// for placing keys only, never store or send them.

#ifndef BASE_HASH_KEYED_HASH_H_
#define BASE_HASH_KEYED_HASH_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// The secret key of a keyed hash.
struct SecretHashKey {
  uint64_t halves[2] = {0, 0};
};

// This process's key: drawn from base::FillRandomBytes on first use, the
// same on every thread from then on. Never log or send it.
const SecretHashKey& ProcessSecretHashKey();

// SipHash-2-4 under `key` of the bytes of `words` (each little-endian, in
// order).
uint64_t KeyedHashWords(const SecretHashKey& key, std::span<const uint64_t> words);

// Hashes 64-bit integers that another process chooses (sequence numbers,
// identities it sends) for unordered containers, under the process's key.
// Holds nothing, so a container keyed with it is no larger for it.
struct KeyedIntHash {
  size_t operator()(uint64_t value) const noexcept {
    return static_cast<size_t>(
        KeyedHashWords(ProcessSecretHashKey(), std::span<const uint64_t>(&value, 1)));
  }
};

}  // namespace base

#endif  // BASE_HASH_KEYED_HASH_H_
