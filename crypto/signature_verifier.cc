/*
 * Runs the streaming signature check on the library's digest-verify context. VerifyInit maps the
 * algorithm to a digest and key type, parses the DER key and prepares context_; VerifyUpdate feeds
 * data into it; VerifyFinal checks the stored signature and resets. A non-null context_ marks a
 * check as started, so the calls must come in that order. Every entry point runs under
 * ScopedCryptoCall, so the library is set up first and no error stays queued afterwards.
 */
#include "crypto/signature_verifier.h"

#include <openssl/bytestring.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/crypto_call_scope.h"

namespace crypto {
namespace {

struct PublicKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedPublicKey = std::unique_ptr<EVP_PKEY, PublicKeyDeleter>;

// The digest and key type an algorithm needs; null digest for an unknown
// algorithm.
struct AlgorithmChoice {
  const EVP_MD* digest = nullptr;
  int key_type = EVP_PKEY_NONE;
};

// A value outside the enumerators, such as 4, matches no case and falls through to the empty
// choice, whose null digest makes VerifyInit fail.
AlgorithmChoice ChooseAlgorithm(SignatureVerifier::SignatureAlgorithm algorithm) {
  switch (algorithm) {
    case SignatureVerifier::kRsaPkcs1Sha1:
      return {EVP_sha1(), EVP_PKEY_RSA};
    case SignatureVerifier::kRsaPkcs1Sha256:
    case SignatureVerifier::kRsaPssSha256:
      return {EVP_sha256(), EVP_PKEY_RSA};
    case SignatureVerifier::kEcdsaSha256:
      return {EVP_sha256(), EVP_PKEY_EC};
  }
  return {};
}

// The key, when `bytes` hold exactly one SubjectPublicKeyInfo.
OwnedPublicKey ParseWholePublicKey(std::span<const uint8_t> bytes) {
  CBS input;
  CBS_init(&input, bytes.data(), bytes.size());
  OwnedPublicKey key(EVP_parse_public_key(&input));
  // Bytes left after one key make CBS_len nonzero, so a valid key followed by one extra zero byte
  // is refused, as is input that is cut short or empty and does not parse.
  if (!key || CBS_len(&input) != 0) return nullptr;
  return key;
}

}  // namespace

void SignatureVerifier::ContextDeleter::operator()(env_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

SignatureVerifier::SignatureVerifier() = default;

SignatureVerifier::~SignatureVerifier() = default;

bool SignatureVerifier::VerifyInit(SignatureAlgorithm algorithm, std::span<const uint8_t> signature,
                                   std::span<const uint8_t> public_key) {
  ScopedCryptoCall scope;
  // A check in progress is never replaced; the first one carries on untouched.
  if (context_) return false;
  const AlgorithmChoice choice = ChooseAlgorithm(algorithm);
  // context_ is set before the algorithm and key checks, so any failure below leaves the verifier
  // started until Reset.
  context_.reset(EVP_MD_CTX_new());
  if (!context_) return false;
  signature_.assign(signature.begin(), signature.end());

  const OwnedPublicKey key = ParseWholePublicKey(public_key);
  // The key's type must fit the algorithm, so an EC key for an RSA algorithm, or an RSA key for
  // ECDSA, is refused here.
  if (!choice.digest || !key || EVP_PKEY_id(key.get()) != choice.key_type) return false;

  EVP_PKEY_CTX* key_context = nullptr;
  // The library fills in key_context, and it belongs to context_; the PSS settings below go
  // through it.
  if (!EVP_DigestVerifyInit(context_.get(), &key_context, choice.digest, nullptr, key.get())) {
    return false;
  }
  if (algorithm == kRsaPssSha256) {
    // A salt length of -1 asks for a salt as long as the digest, which is 32 bytes for SHA-256.
    if (!EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) ||
        !EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, EVP_sha256()) ||
        !EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, -1)) {
      return false;
    }
  }
  return true;
}

void SignatureVerifier::VerifyUpdate(std::span<const uint8_t> data) {
  ScopedCryptoCall scope;
  EVP_DigestVerifyUpdate(context_.get(), data.data(), data.size());
}

bool SignatureVerifier::VerifyFinal() {
  ScopedCryptoCall scope;
  const int result = EVP_DigestVerifyFinal(context_.get(), signature_.data(), signature_.size());
  // Reset runs whatever the result, so a failed check also returns the verifier to idle; only a
  // result of exactly 1 counts as good.
  Reset();
  return result == 1;
}

void SignatureVerifier::Reset() {
  context_.reset();
  signature_.clear();
}

}  // namespace crypto
