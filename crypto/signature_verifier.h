// Checks one signature over data that is streamed to it in pieces, with a
// public key given as a DER SubjectPublicKeyInfo.
//
//   SignatureVerifier verifier;
//   if (!verifier.VerifyInit(SignatureVerifier::kEcdsaSha256, signature, key)) return false;
//   verifier.VerifyUpdate(part1);
//   verifier.VerifyUpdate(part2);
//   return verifier.VerifyFinal();

#ifndef CRYPTO_SIGNATURE_VERIFIER_H_
#define CRYPTO_SIGNATURE_VERIFIER_H_

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct env_md_ctx_st;

namespace crypto {

// Used by one thread at a time. Idle -> started by `VerifyInit` -> fed by
// `VerifyUpdate` -> `VerifyFinal` -> idle again.
class SignatureVerifier {
 public:
  enum SignatureAlgorithm : int32_t {
    // RSA, PKCS#1 v1.5 padding.
    kRsaPkcs1Sha1 = 0,
    kRsaPkcs1Sha256 = 1,
    // Any EC key the library parses.
    kEcdsaSha256 = 2,
    // RSA, PSS padding with MGF1-SHA-256 and a salt as long as the digest.
    kRsaPssSha256 = 3,
  };

  SignatureVerifier();
  SignatureVerifier(const SignatureVerifier&) = delete;
  SignatureVerifier& operator=(const SignatureVerifier&) = delete;
  ~SignatureVerifier();

  // Starts a check of `signature` with `public_key`. False when the verifier
  // is already started, the key does not parse as exactly one
  // SubjectPublicKeyInfo, or its type does not fit `algorithm`. A failure
  // after the verifier was started leaves it started: call `Reset` before
  // using it again.
  bool VerifyInit(SignatureAlgorithm algorithm, std::span<const uint8_t> signature,
                  std::span<const uint8_t> public_key);
  // Feeds signed data. Only after a successful `VerifyInit`.
  void VerifyUpdate(std::span<const uint8_t> data);
  // True when the signature is good over everything fed. The verifier is
  // idle afterwards.
  bool VerifyFinal();
  // Drops the check in progress and its signature.
  void Reset();

 private:
  struct ContextDeleter {
    void operator()(env_md_ctx_st* context) const;
  };

  std::vector<uint8_t> signature_;
  std::unique_ptr<env_md_ctx_st, ContextDeleter> context_;
};

}  // namespace crypto

#endif  // CRYPTO_SIGNATURE_VERIFIER_H_
