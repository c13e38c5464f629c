#include "quib/core/ports/name.h"

#include <cstring>
#include <sstream>
#include <unordered_set>

#include "gtest/gtest.h"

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

}  // namespace
}  // namespace quib::ports
