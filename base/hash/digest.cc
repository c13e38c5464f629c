/*
 * Computes MD5, SHA-1 and SHA-256 by passing the bytes to OpenSSL's one-shot functions, which
 * write straight into fixed-size arrays.
 */
#include "base/hash/digest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

namespace base {
namespace {

// Data and size are passed separately rather than as a C string, so embedded NULs are hashed.
const uint8_t* Bytes(std::string_view data) {
  return reinterpret_cast<const uint8_t*>(data.data());
}

}  // namespace

Md5Digest ComputeMd5(std::string_view data) {
  Md5Digest digest;
  MD5(Bytes(data), data.size(), digest.data());
  return digest;
}

Sha1Digest ComputeSha1(std::string_view data) {
  Sha1Digest digest;
  SHA1(Bytes(data), data.size(), digest.data());
  return digest;
}

Sha256Digest ComputeSha256(std::string_view data) {
  Sha256Digest digest;
  SHA256(Bytes(data), data.size(), digest.data());
  return digest;
}

}  // namespace base
