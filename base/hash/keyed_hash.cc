#include "base/hash/keyed_hash.h"

#include <openssl/siphash.h>

#include "base/memory/lazy_global.h"
#include "base/random/random.h"

namespace base {

namespace {

LazyGlobalState g_process_key_state{0};

}  // namespace

const SecretHashKey& ProcessSecretHashKey() {
  return *LazyGlobalGetOrCreate<SecretHashKey>(&g_process_key_state, [] {
    auto* const key = new SecretHashKey;
    FillRandomBytes(key->halves, sizeof(key->halves));
    return key;
  });
}

uint64_t KeyedHashWords(const SecretHashKey& key, std::span<const uint64_t> words) {
  // x64 keeps each word little-endian: its bytes are the hashed ones.
  return SIPHASH_24(key.halves, reinterpret_cast<const uint8_t*>(words.data()), words.size_bytes());
}

}  // namespace base
