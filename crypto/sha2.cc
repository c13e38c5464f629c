/*
 * Thin wrappers over the library: a one-shot SHA-256 that copies out a prefix of the digest, and a
 * byte comparison whose time does not depend on the contents.
 */
#include "crypto/sha2.h"

#include <openssl/mem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "crypto/crypto_call_scope.h"

namespace crypto {

void Sha256HashToBuffer(const void* input, size_t input_length, void* output, size_t length) {
  EnsureLibraryInitialized();
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const uint8_t*>(input), input_length, digest);
  // At most 32 bytes are copied: a 40-byte request gets 32 and its tail is untouched, while a
  // 5-byte request gets the first 5.
  std::memcpy(output, digest, std::min(length, sizeof(digest)));
}

bool ConstantTimeEqual(const void* a, const void* b, size_t length) {
  return CRYPTO_memcmp(a, b, length) == 0;
}

}  // namespace crypto
