/*
 * Tests the signature verifier with fixture signatures over a fixture message for each of the four
 * algorithms. Good signatures must verify however the message is split, and a change to the
 * signature, message, padding, digest or key must make the check fail. The tests also pin the
 * state rules: a started verifier refuses a second start, a failed VerifyInit leaves it started
 * until Reset, and VerifyFinal leaves it idle. After each call the thread's error queue must be
 * empty, which tests the scope guard that every method runs under.
 */
#include "crypto/signature_verifier.h"

#include <openssl/err.h>

#include <span>
#include <vector>

#include "crypto/test/signature_fixtures.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

using Algorithm = SignatureVerifier::SignatureAlgorithm;
using Bytes = std::span<const uint8_t>;

// One verification input; its spans point into fixtures or into vectors that must outlive the
// Case.
struct Case {
  const char* name;
  Algorithm algorithm;
  Bytes signature;
  Bytes key;
};

// Order matters: other tests reuse kGoodCases[0], [1] and [3] by index, and [3] is the ECDSA case.
const Case kGoodCases[] = {
    {"pkcs1_sha1", SignatureVerifier::kRsaPkcs1Sha1, test::kRsaPkcs1Sha1Signature,
     test::kRsaPublicKey},
    {"pkcs1_sha256", SignatureVerifier::kRsaPkcs1Sha256, test::kRsaPkcs1Sha256Signature,
     test::kRsaPublicKey},
    {"pss_sha256", SignatureVerifier::kRsaPssSha256, test::kRsaPssSha256Signature,
     test::kRsaPublicKey},
    {"ecdsa_sha256", SignatureVerifier::kEcdsaSha256, test::kEcdsaSha256Signature,
     test::kEcPublicKey},
};

// Feeds the message in pieces of `piece` bytes (0: one piece) and finishes.
bool Verify(SignatureVerifier& verifier, const Case& c, Bytes message, size_t piece) {
  // A failed start returns at once without Reset, which leaves the verifier started.
  if (!verifier.VerifyInit(c.algorithm, c.signature, c.key)) return false;
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A piece size of 0 means one piece; otherwise a message is split into runs of that size, so 20
  // bytes in pieces of 7 go in as 7, 7 and 6.
  if (piece == 0) piece = message.size();
  for (size_t at = 0; at < message.size(); at += piece) {
    // min keeps the last piece inside the message, so a piece larger than the message feeds it
    // whole.
    verifier.VerifyUpdate(message.subspan(at, std::min(piece, message.size() - at)));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  const bool result = verifier.VerifyFinal();
  EXPECT_EQ(ERR_peek_error(), 0u);
  return result;
}

TEST(SignatureVerifierTest, GoodSignaturesVerifyInAnyPieces) {
  for (const Case& c : kGoodCases) {
    SCOPED_TRACE(c.name);
    // 0 and an oversize piece make one Update, 1 makes one Update per byte, and 7 leaves a short
    // last piece.
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      SignatureVerifier verifier;
      EXPECT_TRUE(Verify(verifier, c, test::kMessage, piece)) << piece;
    }
  }
}

TEST(SignatureVerifierTest, OneBitOffFails) {
  for (const Case& c : kGoodCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> signature(c.signature.begin(), c.signature.end());
    // Flips the lowest bit of the middle signature byte; the same verifier is then reused for the
    // message check, because VerifyFinal left it idle.
    signature[signature.size() / 2] ^= 0x01;
    SignatureVerifier verifier;
    EXPECT_FALSE(Verify(verifier, {c.name, c.algorithm, signature, c.key}, test::kMessage, 0));

    std::vector<uint8_t> message(std::begin(test::kMessage), std::end(test::kMessage));
    // The same flip on the last message byte changes the digest, so the check must fail.
    message.back() ^= 0x01;
    EXPECT_FALSE(Verify(verifier, c, message, 0));
  }
}

// The key fits each algorithm here, so VerifyInit succeeds and each mismatch is caught only in
// VerifyFinal.
TEST(SignatureVerifierTest, AlgorithmMustFitTheKeyAndPadding) {
  // PKCS#1 under PSS and the other way round, SHA-1 for a SHA-256 signature.
  const Case kMismatches[] = {
      {"pss_as_pkcs1", SignatureVerifier::kRsaPkcs1Sha256, test::kRsaPssSha256Signature,
       test::kRsaPublicKey},
      {"pkcs1_as_pss", SignatureVerifier::kRsaPssSha256, test::kRsaPkcs1Sha256Signature,
       test::kRsaPublicKey},
      {"sha256_as_sha1", SignatureVerifier::kRsaPkcs1Sha1, test::kRsaPkcs1Sha256Signature,
       test::kRsaPublicKey},
  };
  for (const Case& c : kMismatches) {
    SCOPED_TRACE(c.name);
    SignatureVerifier verifier;
    EXPECT_FALSE(Verify(verifier, c, test::kMessage, 0));
  }
}

TEST(SignatureVerifierTest, InitRefusesWrongKeyTypesAndBadKeys) {
  // One zero byte after a whole key; the parse leaves it unread, so the key must be refused.
  std::vector<uint8_t> rsa_extra(std::begin(test::kRsaPublicKey), std::end(test::kRsaPublicKey));
  rsa_extra.push_back(0);
  std::vector<uint8_t> ec_extra(std::begin(test::kEcPublicKey), std::end(test::kEcPublicKey));
  ec_extra.push_back(0);
  // The key without its last byte, which no longer parses.
  const Bytes rsa_short = Bytes(test::kRsaPublicKey).first(sizeof(test::kRsaPublicKey) - 1);
  const Case kRefused[] = {
      {"rsa_key_for_ecdsa", SignatureVerifier::kEcdsaSha256, test::kEcdsaSha256Signature,
       test::kRsaPublicKey},
      {"ec_key_for_pkcs1", SignatureVerifier::kRsaPkcs1Sha256, test::kRsaPkcs1Sha256Signature,
       test::kEcPublicKey},
      {"ec_key_for_pss", SignatureVerifier::kRsaPssSha256, test::kRsaPssSha256Signature,
       test::kEcPublicKey},
      {"ec_key_for_sha1", SignatureVerifier::kRsaPkcs1Sha1, test::kRsaPkcs1Sha1Signature,
       test::kEcPublicKey},
      {"rsa_extra_byte", SignatureVerifier::kRsaPkcs1Sha256, test::kRsaPkcs1Sha256Signature,
       rsa_extra},
      {"ec_extra_byte", SignatureVerifier::kEcdsaSha256, test::kEcdsaSha256Signature, ec_extra},
      {"rsa_cut_short", SignatureVerifier::kRsaPkcs1Sha256, test::kRsaPkcs1Sha256Signature,
       rsa_short},
      {"empty_key", SignatureVerifier::kEcdsaSha256, test::kEcdsaSha256Signature, {}},
      {"unknown_algorithm", static_cast<Algorithm>(4), test::kEcdsaSha256Signature,
       test::kEcPublicKey},
  };
  for (const Case& c : kRefused) {
    SCOPED_TRACE(c.name);
    SignatureVerifier verifier;
    EXPECT_FALSE(verifier.VerifyInit(c.algorithm, c.signature, c.key));
    // A refused start may queue parse errors, and an empty queue shows that the scope guard
    // cleared them.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // A failed start leaves the verifier started until it is reset.
    EXPECT_FALSE(
        verifier.VerifyInit(kGoodCases[3].algorithm, kGoodCases[3].signature, kGoodCases[3].key));
    // Only Reset frees the verifier, after which the ECDSA good case must verify.
    verifier.Reset();
    EXPECT_TRUE(Verify(verifier, kGoodCases[3], test::kMessage, 0));
  }
}

TEST(SignatureVerifierTest, RestartsAfterFinal) {
  SignatureVerifier verifier;
  for (const Case& c : kGoodCases) {
    SCOPED_TRACE(c.name);
    // One verifier runs all four algorithms in turn, and each VerifyFinal leaves it idle for the
    // next.
    EXPECT_TRUE(Verify(verifier, c, test::kMessage, 100));
  }
  // A failed check also leaves it idle.
  std::vector<uint8_t> message(std::begin(test::kMessage), std::end(test::kMessage));
  // Changing the first message byte makes this check fail; the next line shows that the failure
  // still reset the verifier.
  message[0] ^= 0x01;
  EXPECT_FALSE(Verify(verifier, kGoodCases[1], message, 0));
  EXPECT_TRUE(Verify(verifier, kGoodCases[1], test::kMessage, 0));
}

TEST(SignatureVerifierTest, SecondInitWhileStartedIsRefused) {
  SignatureVerifier verifier;
  ASSERT_TRUE(
      verifier.VerifyInit(kGoodCases[0].algorithm, kGoodCases[0].signature, kGoodCases[0].key));
  EXPECT_FALSE(
      verifier.VerifyInit(kGoodCases[3].algorithm, kGoodCases[3].signature, kGoodCases[3].key));
  // The first check goes on untouched.
  verifier.VerifyUpdate(test::kMessage);
  // The first signature and key decide the result, because the refused start returned before
  // touching context_ or signature_.
  EXPECT_TRUE(verifier.VerifyFinal());
}

TEST(SignatureVerifierTest, EmptyOrGarbageSignatureFails) {
  // VerifyInit stores any signature bytes without looking at them, so both cases below fail only
  // in VerifyFinal, whose errors must also be cleared.
  const std::vector<uint8_t> garbage(256, 0x5A);
  for (const Case& c : kGoodCases) {
    SCOPED_TRACE(c.name);
    SignatureVerifier verifier;
    // An empty span passed as the signature.
    EXPECT_FALSE(Verify(verifier, {c.name, c.algorithm, {}, c.key}, test::kMessage, 0));
    EXPECT_FALSE(Verify(verifier, {c.name, c.algorithm, garbage, c.key}, test::kMessage, 0));
  }
}

}  // namespace
}  // namespace crypto
