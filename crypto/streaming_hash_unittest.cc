/*
 * Tests the streaming hashes against the standard's example digests. They also check that
 * splitting the input, cloning midway, or asking for short or long output changes nothing except
 * what is written. Digest gives a one-call reference that the other tests compare with; it assumes
 * a known kind, because it dereferences Create's result. The last two tests cover the one-shot
 * SHA-256 helper and the constant-time comparison.
 */
#include "crypto/streaming_hash.h"

#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace crypto {
namespace {

// 56 characters, which is 448 bits of input.
constexpr std::string_view k448BitMessage =
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// Lower-case hex with the high nibble first, so the byte 0xba becomes ba, matching the expected
// strings.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::vector<uint8_t> Digest(int kind, std::string_view message) {
  std::unique_ptr<StreamingHash> hash = StreamingHash::Create(kind);
  hash->Update(message.data(), message.size());
  // Sized from the hash itself, so the whole digest of 32 or 64 bytes is written.
  std::vector<uint8_t> digest(hash->GetHashLength());
  hash->Finish(digest.data(), digest.size());
  return digest;
}

struct Vector {
  int kind;
  std::string_view message;
  std::string_view digest;
};

// The examples of the secure hash standard.
constexpr Vector kVectors[] = {
    {StreamingHash::kSha256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {StreamingHash::kSha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {StreamingHash::kSha256, k448BitMessage,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {StreamingHash::kSha512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {StreamingHash::kSha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {StreamingHash::kSha512, k448BitMessage,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
     "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
};

TEST(StreamingHashTest, StandardVectors) {
  for (const Vector& vector : kVectors) {
    // Traces each case by its message; the empty message shows as an empty trace.
    SCOPED_TRACE(vector.message);
    EXPECT_EQ(Hex(Digest(vector.kind, vector.message)), vector.digest);
  }
}

TEST(StreamingHashTest, KindsAndLengths) {
  EXPECT_EQ(StreamingHash::Create(StreamingHash::kSha256)->GetHashLength(), 32u);
  EXPECT_EQ(StreamingHash::Create(StreamingHash::kSha512)->GetHashLength(), 64u);
  // Kinds past the enum, and negative ones, give null.
  EXPECT_EQ(StreamingHash::Create(2), nullptr);
  EXPECT_EQ(StreamingHash::Create(-1), nullptr);
}

TEST(StreamingHashTest, PiecesGiveTheSameDigest) {
  for (const int kind : {StreamingHash::kSha256, StreamingHash::kSha512}) {
    std::unique_ptr<StreamingHash> hash = StreamingHash::Create(kind);
    // One byte per Update, 56 calls in all, must give the same digest as feeding the whole message
    // at once.
    for (char c : k448BitMessage) hash->Update(&c, 1);
    std::vector<uint8_t> digest(hash->GetHashLength());
    hash->Finish(digest.data(), digest.size());
    EXPECT_EQ(digest, Digest(kind, k448BitMessage));
  }
}

TEST(StreamingHashTest, ShortFinishWritesOnlyThePrefix) {
  for (const int kind : {StreamingHash::kSha256, StreamingHash::kSha512}) {
    const std::vector<uint8_t> full = Digest(kind, "abc");
    std::unique_ptr<StreamingHash> hash = StreamingHash::Create(kind);
    hash->Update("abc", 3);
    // The buffer is filled with 0xEE, so any byte written past the requested 16 would show as a
    // change.
    std::vector<uint8_t> output(40, 0xEE);
    hash->Finish(output.data(), 16);
    EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 16),
              std::vector<uint8_t>(full.begin(), full.begin() + 16));
    for (size_t i = 16; i < output.size(); ++i) EXPECT_EQ(output[i], 0xEE) << i;
  }
}

TEST(StreamingHashTest, LongerOutputGetsTheWholeDigestOnly) {
  std::unique_ptr<StreamingHash> hash = StreamingHash::Create(StreamingHash::kSha256);
  hash->Update("abc", 3);
  // 40 bytes against a 32-byte digest, so only the first 32 may change.
  std::vector<uint8_t> output(40, 0xEE);
  hash->Finish(output.data(), output.size());
  EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 32),
            Digest(StreamingHash::kSha256, "abc"));
  for (size_t i = 32; i < output.size(); ++i) EXPECT_EQ(output[i], 0xEE) << i;
}

TEST(StreamingHashTest, CloneTakenMidwayIsIndependent) {
  for (const int kind : {StreamingHash::kSha256, StreamingHash::kSha512}) {
    std::unique_ptr<StreamingHash> hash = StreamingHash::Create(kind);
    // The clone is taken after the first 20 of 56 bytes, and both hashes then get the remaining
    // 36.
    hash->Update(k448BitMessage.data(), 20);
    std::unique_ptr<StreamingHash> clone = hash->Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetHashLength(), hash->GetHashLength());
    // Feeding the original more must not reach the clone.
    hash->Update(k448BitMessage.data() + 20, k448BitMessage.size() - 20);
    std::vector<uint8_t> original(hash->GetHashLength());
    hash->Finish(original.data(), original.size());
    EXPECT_EQ(original, Digest(kind, k448BitMessage));

    clone->Update(k448BitMessage.data() + 20, k448BitMessage.size() - 20);
    std::vector<uint8_t> cloned(clone->GetHashLength());
    clone->Finish(cloned.data(), cloned.size());
    // Equal digests show that the clone kept the state at byte 20 and saw none of the original's
    // later input.
    EXPECT_EQ(cloned, original);
  }
}

TEST(Sha256HashToBufferTest, WritesTheRequestedPrefix) {
  const std::vector<uint8_t> full = Digest(StreamingHash::kSha256, "abc");
  std::vector<uint8_t> output(40, 0xEE);
  // A length of 40 is clamped to 32, so output[32] must keep its fill.
  Sha256HashToBuffer("abc", 3, output.data(), output.size());
  EXPECT_EQ(std::vector<uint8_t>(output.begin(), output.begin() + 32), full);
  EXPECT_EQ(output[32], 0xEE);

  std::vector<uint8_t> prefix(8, 0xEE);
  // Only 5 bytes are requested, so prefix[5] must stay 0xEE.
  Sha256HashToBuffer("abc", 3, prefix.data(), 5);
  EXPECT_EQ(std::vector<uint8_t>(prefix.begin(), prefix.begin() + 5),
            std::vector<uint8_t>(full.begin(), full.begin() + 5));
  EXPECT_EQ(prefix[5], 0xEE);
}

TEST(ConstantTimeEqualTest, ComparesEveryByte) {
  const uint8_t a[] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (size_t i = 0; i < sizeof(a); ++i) {
    uint8_t b[sizeof(a)];
    std::copy(std::begin(a), std::end(a), b);
    EXPECT_TRUE(ConstantTimeEqual(a, b, sizeof(a)));
    // Flips the top bit of byte i; comparing only the first i bytes leaves the flipped byte out,
    // so that comparison must still be equal, and for i = 0 it compares nothing.
    b[i] ^= 0x80;
    EXPECT_FALSE(ConstantTimeEqual(a, b, sizeof(a))) << i;
    EXPECT_TRUE(ConstantTimeEqual(a, b, i)) << i;
  }
}

}  // namespace
}  // namespace crypto
