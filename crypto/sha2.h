// One-call SHA-256 and the constant-time comparison of digests and other
// secrets.

#ifndef CRYPTO_SHA2_H_
#define CRYPTO_SHA2_H_

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr size_t kSha256Length = 32;

// Writes the first min(`length`, 32) bytes of the SHA-256 of the input to
// `output`.
void Sha256HashToBuffer(const void* input, size_t input_length, void* output, size_t length);

// True when the `length` bytes at `a` and `b` are equal; the time taken does
// not depend on where they differ.
bool ConstantTimeEqual(const void* a, const void* b, size_t length);

}  // namespace crypto

#endif  // CRYPTO_SHA2_H_
