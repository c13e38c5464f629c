#include "quib/core/ports/name.h"

#include <cstring>
#include <set>
#include <sstream>
#include <unordered_set>

#include "base/hash/hash.h"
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

}  // namespace
}  // namespace quib::ports
