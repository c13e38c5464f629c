#include "quib/core/ports/name.h"

#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "base/hash/hash.h"
#include "base/hash/keyed_hash.h"
#include "base/test/bucket_spread.h"
#include "gtest/gtest.h"
#include "quib/core/ports/name_test_support.h"

namespace quib::ports {
namespace {

TEST(PortNameTest, TextForm) {
  struct Case {
    uint64_t first;
    uint64_t second;
    const char* text;
  };
  const Case cases[] = {
      {0x1A2B, 0, "1A2B"},
      {0x1A2B, 0x10, "1A2B.10"},
      {0, 0, "0"},
      {0, 0xABCDEF, "0.ABCDEF"},
      {UINT64_MAX, 1, "FFFFFFFFFFFFFFFF.1"},
  };
  for (const Case& c : cases) {
    std::ostringstream stream;
    stream << PortName(c.first, c.second);
    EXPECT_EQ(stream.str(), c.text);
  }
}

TEST(PortNameTest, TextFormRestoresTheStreamFormat) {
  std::ostringstream stream;
  stream << PortName(0xAB, 0xC) << ' ' << 255 << ' ' << NodeName(0x10, 0);
  EXPECT_EQ(stream.str(), "AB.C 255 10");
}

TEST(PortNameTest, ValidityAndOrder) {
  EXPECT_FALSE(kInvalidPortName.IsValid());
  EXPECT_FALSE(kInvalidNodeName.IsValid());
  EXPECT_TRUE(PortName(0, 1).IsValid());
  EXPECT_TRUE(PortName(1, 0).IsValid());
  EXPECT_EQ(PortName(1, 2), PortName(1, 2));
  EXPECT_NE(PortName(1, 2), PortName(2, 1));
  EXPECT_LT(PortName(1, 9), PortName(2, 0));
  EXPECT_LT(PortName(1, 1), PortName(1, 2));
}

// Counts the pool's draws and fills each with bytes that name the draw, so
// a name tells which draw it came from.
int g_draws = 0;
void CountingFiller(void* buffer, size_t length) {
  ++g_draws;
  std::memset(buffer, g_draws, length);
}

TEST(PortNameTest, PoolDrawsOncePer256Names) {
  g_draws = 0;
  internal::SetPortNameRandomFillerForTesting(&CountingFiller);
  for (int i = 0; i < 256; ++i) {
    const PortName name = GenerateRandomPortName();
    EXPECT_EQ(name.v1, 0x0101010101010101u);
  }
  EXPECT_EQ(g_draws, 1);
  const PortName name_257 = GenerateRandomPortName();
  EXPECT_EQ(g_draws, 2);
  EXPECT_EQ(name_257.v1, 0x0202020202020202u);
  EXPECT_EQ(name_257.v2, 0x0202020202020202u);
  internal::SetPortNameRandomFillerForTesting(nullptr);
}

TEST(PortNameTest, RandomNamesDiffer) {
  std::unordered_set<PortName, NameHash> names;
  for (int i = 0; i < 1000; ++i) names.insert(GenerateRandomPortName());
  EXPECT_EQ(names.size(), 1000u);
}

// Names chosen to share one hash under the fixed form share none under
// the keyed one: 10,000 of them spread over 10,007 buckets as random
// throws do (about 6,300 filled).
TEST(NameHashTest, NamesOfOneFixedHashSpreadUnderTheKey) {
  constexpr size_t kNames = 10'000;
  constexpr size_t kBuckets = 10'007;
  const PortName first = test::NameOfOneFixedHash<PortName>(0, 0);
  const NameHash hash;
  std::set<PortName> names;
  std::set<size_t> buckets;
  for (size_t i = 0; i < kNames; ++i) {
    const PortName name = test::NameOfOneFixedHash<PortName>(0, i);
    ASSERT_EQ(base::HashIntPair(name.v1, name.v2), base::HashIntPair(first.v1, first.v2)) << i;
    names.insert(name);
    buckets.insert(hash(name) % kBuckets);
  }
  EXPECT_EQ(names.size(), kNames);
  EXPECT_GT(buckets.size(), kNames / 2);
  // Another family's names are others.
  EXPECT_EQ(names.count(test::NameOfOneFixedHash<PortName>(1, 0)), 0u);
}

// Names, and pairs of a node and a port, chosen to share a bucket under a
// key someone knows (all zero) spread under the key that name hashes are
// made with: the process's own, for names and pairs alike.
TEST(NameHashTest, NamesThatShareABucketUnderAKnownKeySpread) {
  constexpr uint64_t kOther = 0x5EED;
  const base::SecretHashKey known_key;
  const NameHash hash;
  const struct {
    const char* name;
    // The words that the name hash hashes for the name or pair that the
    // number `n` stands for, and what it makes of that name or pair.
    std::function<std::vector<uint64_t>(uint64_t n)> words;
    std::function<uint64_t(uint64_t n)> hashed;
  } kCases[] = {
      {"names", [](uint64_t n) { return std::vector<uint64_t>{n, kOther}; },
       [&](uint64_t n) { return hash(PortName{n, kOther}); }},
      {"pairs", [](uint64_t n) { return std::vector<uint64_t>{kOther, n, n, kOther}; },
       [&](uint64_t n) { return hash.HashPair(NodeName{kOther, n}, PortName{n, kOther}); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto under_known_key = [&](uint64_t n) {
      return base::KeyedHashWords(known_key, c.words(n));
    };
    std::vector<uint64_t> known_hashes;
    std::vector<uint64_t> hashes;
    for (uint64_t n : base::test::NumbersInBucketZero(under_known_key)) {
      known_hashes.push_back(under_known_key(n));
      hashes.push_back(c.hashed(n));
    }
    ASSERT_EQ(base::test::MostInOneBucket(known_hashes), base::test::kSpreadValues);
    EXPECT_LE(base::test::MostInOneBucket(hashes), base::test::kMostInOneBucketOfRandom);
  }
}

// Names alike but in one half spread, and so do pairs alike but in one
// half of one name: every half is hashed.
TEST(NameHashTest, NamesThatDifferInOneHalfOnlySpread) {
  constexpr uint64_t kSame = 0x5EED;
  const NodeName node{kSame, kSame};
  const PortName port{kSame, kSame};
  const NameHash hash;
  const struct {
    const char* name;
    std::function<uint64_t(uint64_t i)> hashed;
  } kCases[] = {
      {"first half of a name", [&](uint64_t i) { return hash(PortName{i, kSame}); }},
      {"second half of a name", [&](uint64_t i) { return hash(PortName{kSame, i}); }},
      {"first half of a pair's node", [&](uint64_t i) { return hash.HashPair({i, kSame}, port); }},
      {"second half of a pair's node", [&](uint64_t i) { return hash.HashPair({kSame, i}, port); }},
      {"first half of a pair's port", [&](uint64_t i) { return hash.HashPair(node, {i, kSame}); }},
      {"second half of a pair's port", [&](uint64_t i) { return hash.HashPair(node, {kSame, i}); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> hashes;
    for (uint64_t i = 1; i <= base::test::kSpreadValues; ++i) hashes.push_back(c.hashed(i));
    EXPECT_LE(base::test::MostInOneBucket(hashes), base::test::kMostInOneBucketOfRandom);
  }
}

// A hash made while the test seam lives hashes with the fixed form, so a
// seeded run repeats; one made before keeps the key it was made with.
TEST(NameHashTest, TheFixedFormIsOnlyForHashesMadeWhileATestAsksForIt) {
  const PortName name{0x1234, 0x5678};
  const NodeName node{0x9ABC, 0xDEF0};
  const NameHash keyed;
  const size_t keyed_value = keyed(name);
  {
    internal::ScopedFixedNameHashForTesting fixed_form;
    const NameHash fixed;
    EXPECT_EQ(fixed(name), base::HashIntPair(name.v1, name.v2));
    EXPECT_EQ(fixed.HashPair(node, name),
              base::HashIntPair(base::HashIntPair(node.v1, node.v2), fixed(name)));
    EXPECT_EQ(keyed(name), keyed_value);
  }
  EXPECT_NE(keyed_value, base::HashIntPair(name.v1, name.v2));
  EXPECT_EQ(NameHash()(name), keyed_value);
  EXPECT_NE(NameHash().HashPair(node, name), NameHash().HashPair(NodeName{name.v1, name.v2},
                                                                  PortName{node.v1, node.v2}));
}

// A hash made while a test's key lives hashes under that key, but where
// the fixed form is asked for; one made before or after keeps the process's.
TEST(NameHashTest, ATestsKeyIsOnlyForHashesMadeWhileItLives) {
  const PortName name{0x1234, 0x5678};
  const uint64_t words[] = {name.v1, name.v2};
  const base::SecretHashKey test_key = {{0x0BAD, 0xC0DE}};
  const NameHash before;
  {
    internal::ScopedNameHashKeyForTesting key_scope(test_key);
    EXPECT_EQ(NameHash()(name), base::KeyedHashWords(test_key, words));
    {
      internal::ScopedFixedNameHashForTesting fixed_form;
      EXPECT_EQ(NameHash()(name), base::HashIntPair(name.v1, name.v2));
    }
    EXPECT_EQ(before(name), base::KeyedHashWords(base::ProcessSecretHashKey(), words));
  }
  EXPECT_EQ(NameHash()(name), base::KeyedHashWords(base::ProcessSecretHashKey(), words));
}

}  // namespace
}  // namespace quib::ports
