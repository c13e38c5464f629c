/*
 * Checks the exponential and linear layouts against pinned boundaries and checksums, and checks
 * that the stored checksum follows changes to the boundaries. Every case also checks that the
 * boundaries rise strictly and that the stored checksum matches a fresh calculation.
 */
#include "base/metrics/bucket_ranges.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct RangesCase {
  bool exponential;
  int32_t minimum;
  int32_t maximum;
  size_t bucket_count;
  std::vector<int32_t> head;  // the first boundaries
  std::vector<int32_t> tail;  // the last boundaries
  uint32_t checksum;          // 0: not pinned
};

TEST(BucketRangesTest, LayoutsAndChecksums) {
  const RangesCase cases[] = {
      {true, 1, 100, 10, {0, 1, 2, 3, 5, 9, 16, 29, 54, 100, kMax}, {}, 0xA4D4A110},
      {true, 1, 1000, 10, {0, 1, 2, 5, 12, 29, 70, 170, 412, 1000, kMax}, {}, 0x90DE8D8D},
      {true,
       1,
       180000,
       50,
       {0, 1, 2, 3, 4, 5, 6, 8, 10, 13},
       {87747, 111493, 141664, 180000, kMax},
       0},
      {true, 1, 1000, 50, {0, 1}, {1000, kMax}, 0x7F49C8A3},
      {false, 1, 9, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kMax}, {}, 0xDEED1CDE},
      {false, 1, 2, 3, {0, 1, 2, kMax}, {}, 0x3EB2A456},
  };
  for (const RangesCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minimum << ".." << c.maximum << "/" << c.bucket_count);
    // One more boundary than buckets, because `range(0)` and the INT_MAX end both count.
    BucketRanges ranges(c.bucket_count + 1);
    if (c.exponential) {
      InitializeExponentialBucketRanges(c.minimum, c.maximum, &ranges);
    } else {
      InitializeLinearBucketRanges(c.minimum, c.maximum, &ranges);
    }
    ASSERT_EQ(ranges.size(), c.bucket_count + 1);
    const std::vector<int32_t>& all = ranges.ranges();
    // Only the prefix and the suffix are compared. An empty `tail` matches trivially, so cases
    // that list every boundary in `head` check them all.
    EXPECT_EQ(std::vector<int32_t>(all.begin(), all.begin() + c.head.size()), c.head);
    EXPECT_EQ(std::vector<int32_t>(all.end() - c.tail.size(), all.end()), c.tail);
    if (c.checksum != 0) {
      EXPECT_EQ(ranges.checksum(), c.checksum);
    }
    EXPECT_TRUE(ranges.HasValidChecksum());
    // This holds even for the 50-bucket exponential cases, where the +1 step keeps the small
    // boundaries apart.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1], all[i]) << i;
  }
}

TEST(BucketRangesTest, ChecksumTracksContentAndEmptyIsZero) {
  // With no boundaries, `CalculateChecksum` returns 0 early.
  EXPECT_EQ(BucketRanges(0).CalculateChecksum(), 0u);
  BucketRanges a(4);
  BucketRanges b(4);
  // Four boundaries means three buckets, the least the linear layout accepts: 0, 1, 2, INT_MAX.
  InitializeLinearBucketRanges(1, 2, &a);
  InitializeLinearBucketRanges(1, 2, &b);
  EXPECT_TRUE(a.Equals(&b));
  // `set_range` leaves the stored checksum stale, so the recomputed checksum disagrees with it.
  b.set_range(2, 3);
  EXPECT_FALSE(b.HasValidChecksum());
  b.ResetChecksum();
  // `Equals` now fails at the checksum comparison.
  EXPECT_FALSE(a.Equals(&b));
  EXPECT_NE(a.checksum(), b.checksum());
}

}  // namespace
}  // namespace base
