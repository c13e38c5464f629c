// Message digests, computed by the cryptography library.
//
// MD5 names histograms, SHA-1 gives memory dumps their global identities and
// SHA-256 identifies content. None of them is used here to protect a secret.

#ifndef BASE_HASH_DIGEST_H_
#define BASE_HASH_DIGEST_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace base {

using Md5Digest = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

// The digest of the bytes of `data`.
Md5Digest ComputeMd5(std::string_view data);
Sha1Digest ComputeSha1(std::string_view data);
Sha256Digest ComputeSha256(std::string_view data);

}  // namespace base

#endif  // BASE_HASH_DIGEST_H_
