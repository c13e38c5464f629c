#include "base/hash/keyed_hash.h"

#include <cstdint>
#include <set>
#include <vector>

#include "base/test/bucket_spread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The key 00 01 ... 0F of SipHash's own examples.
constexpr SecretHashKey kExampleKey = {{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL}};

TEST(KeyedHashTest, IsSipHash24OfTheWordsLittleEndian) {
  const uint64_t one[] = {0x0706050403020100ULL};
  const uint64_t two[] = {0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};
  EXPECT_EQ(KeyedHashWords(kExampleKey, {}), 0x726FDB47DD0E0E31ULL);
  EXPECT_EQ(KeyedHashWords(kExampleKey, one), 0x93F5F5799A932462ULL);
  EXPECT_EQ(KeyedHashWords(kExampleKey, two), 0x3F2ACC7F57C29BDBULL);
}

TEST(KeyedHashTest, TwoKeysHashTheSameWordsApart) {
  const uint64_t words[] = {0x1234, 0x5678};
  SecretHashKey other = kExampleKey;
  other.halves[1] ^= 1;
  EXPECT_NE(KeyedHashWords(kExampleKey, words), KeyedHashWords(other, words));
}

TEST(KeyedHashTest, TheProcessKeyIsDrawnOnceAndIsNoFixedOne) {
  const SecretHashKey& key = ProcessSecretHashKey();
  EXPECT_EQ(&key, &ProcessSecretHashKey());
  EXPECT_FALSE(key.halves[0] == 0 && key.halves[1] == 0);
  EXPECT_FALSE(key.halves[0] == kExampleKey.halves[0] && key.halves[1] == kExampleKey.halves[1]);
}

// Integers spaced by a table's bucket count share a bucket under the
// identity hash of the standard library; keyed, they spread.
TEST(KeyedIntHashTest, SpreadsNumbersThatAFixedHashPutsInOneBucket) {
  constexpr uint64_t kBuckets = 1031;
  std::set<size_t> buckets;
  const KeyedIntHash hash;
  for (uint64_t i = 0; i < 1000; ++i) buckets.insert(hash(7 + i * kBuckets) % kBuckets);
  // 1,000 random throws into 1,031 buckets land in about 630.
  EXPECT_GT(buckets.size(), 500u);
  EXPECT_EQ(hash(42), KeyedIntHash()(42));
}

// Numbers chosen to share a bucket under a key someone knows (all zero)
// spread under the process's key: the key is the process's own, and used.
TEST(KeyedIntHashTest, SpreadsNumbersThatShareABucketUnderAKnownKey) {
  const SecretHashKey known_key;
  const std::vector<uint64_t> numbers = test::NumbersInBucketZero([&](uint64_t number) {
    return KeyedHashWords(known_key, std::span<const uint64_t>(&number, 1));
  });
  std::vector<uint64_t> known_hashes;
  std::vector<uint64_t> process_hashes;
  for (uint64_t number : numbers) {
    known_hashes.push_back(KeyedHashWords(known_key, std::span<const uint64_t>(&number, 1)));
    process_hashes.push_back(KeyedIntHash()(number));
  }
  ASSERT_EQ(test::MostInOneBucket(known_hashes), numbers.size());
  EXPECT_LE(test::MostInOneBucket(process_hashes), test::kMostInOneBucketOfRandom);
}

}  // namespace
}  // namespace base
