/*
 * Tests bucket lookup and span sizing. The coarse distribution must map listed request sizes to
 * their slot sizes and use exactly the 44 expected sizes. The fine distribution must pick the
 * smallest bucket that fits. `SizeBucket::Init` must choose the listed span for each slot size,
 * leave the bucket empty, and give every bucket size a slot count in range and a reciprocal that
 * divides like plain division.
 */
#include <cstddef>
#include <cstdint>
#include <set>

#include "base/allocator/corvel/bucket_index.h"
#include "base/allocator/corvel/size_bucket.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

// Slot size of the bucket a request lands in, or 0 for the sentinel bucket, so every direct-mapped
// size compares as one value.
uint32_t SlotSizeFor(size_t size, uint8_t distribution) {
  const size_t index = BucketIndexForSize(size, distribution);
  return index == kSentinelBucketIndex ? 0 : kBucketSizeTable[index];
}

// For example, 129 is below the coarse rounding range and looks up 144 at index 8, which the
// odd-index rule turns into index 9, 160 bytes. Likewise, 257 rounds to 5/4 of 256, that is 320,
// which is already odd index 17.
TEST(BucketIndexTest, CoarseDistributionSlotSizes) {
  const struct {
    size_t size;
    uint32_t slot_size;  // 0: direct mapping.
  } kCases[] = {
      {0, 16},          {1, 16},          {16, 16},       {17, 32},         {128, 128},
      {129, 160},       {200, 224},       {256, 256},     {257, 320},       {320, 320},
      {321, 512},       {512, 512},       {513, 640},     {1000, 1024},     {4097, 5120},
      {65535, 65536},   {65536, 65536},   {65537, 81920}, {131072, 131072}, {131073, 163840},
      {917505, 983040}, {983040, 983040}, {983041, 0},    {SIZE_MAX, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(SlotSizeFor(c.size, kBucketDistributionCoarse), c.slot_size);
  }
}

// Every request up to kMaxBucketed must reach a bucket, because 0 in `used` would make the
// comparison fail.
TEST(BucketIndexTest, CoarseDistributionUsesFortyFourSizes) {
  std::set<uint32_t> used;
  for (size_t size = 1; size <= kMaxBucketed; ++size) {
    used.insert(SlotSizeFor(size, kBucketDistributionCoarse));
  }
  const std::set<uint32_t> expected = {
      16,     32,     48,     64,     80,     96,     112,    128,    160,    192,    224,
      256,    320,    512,    640,    1024,   1280,   2048,   2560,   4096,   5120,   8192,
      10240,  16384,  20480,  32768,  40960,  65536,  81920,  98304,  114688, 131072, 163840,
      196608, 229376, 262144, 327680, 393216, 458752, 524288, 655360, 786432, 917504, 983040};
  EXPECT_EQ(used, expected);
}

TEST(BucketIndexTest, FineDistributionIsTheSmallestFit) {
  // Every size up to just past the largest bucket, then sizes around every
  // power of two: the bucket fits and the one below does not.
  auto check = [](size_t size) {
    const size_t index = BucketIndexForSize(size, kBucketDistributionFine);
    if (size > kMaxBucketed) {
      EXPECT_EQ(index, kSentinelBucketIndex) << size;
      return;
    }
    ASSERT_LT(index, kNumBucketSizes) << size;
    EXPECT_GE(kBucketSizeTable[index], size);
    if (index > 0) {
      EXPECT_LT(kBucketSizeTable[index - 1], size) << size;
    }
  };
  for (size_t size = 1; size <= kMaxBucketed + 4096; ++size) check(size);
  // Sizes around powers of two up to bit 63 check that the lookup index stays inside the table for
  // the largest inputs.
  for (int bit = 20; bit < 64; ++bit) {
    for (size_t size : {(size_t{1} << bit) - 1, size_t{1} << bit, (size_t{1} << bit) + 1}) {
      check(size);
    }
  }
}

TEST(SizeBucketTest, SpanSizeWastesLeast) {
  const struct {
    uint32_t slot_size;
    uint32_t pages;
    size_t slots;
  } kCases[] = {
      {16, 4, 1024}, {48, 12, 1024}, {80, 15, 768},  {112, 16, 585},   {1024, 4, 16},
      {32768, 8, 1}, {65536, 16, 1}, {81920, 20, 1}, {983040, 240, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.slot_size);
    SizeBucket bucket;
    bucket.Init(c.slot_size);
    EXPECT_EQ(bucket.pages_per_span(), c.pages);
    EXPECT_EQ(bucket.slots_per_span(), c.slots);
    EXPECT_EQ(bucket.full_count(), 0u);
    // Init leaves the bucket with no full spans and its active list on the sentinel span.
    EXPECT_EQ(bucket.active_head, SentinelSlotSpan());
  }
}

TEST(SizeBucketTest, EveryBucketSizeHasAValidSpan) {
  for (size_t i = 0; i < kNumBucketSizes; ++i) {
    SizeBucket bucket;
    bucket.Init(kBucketSizeTable[i]);
    SCOPED_TRACE(bucket.slot_size);
    EXPECT_GE(bucket.slots_per_span(), 1u);
    EXPECT_LE(bucket.slots_per_span(), kMaxSlotsPerSpan);
    // The reciprocal divides every offset inside a span exactly.
    const size_t span = bucket.pages_per_span() * kSystemPageSize;
    // The step of span / 97 + 1 samples about a hundred offsets from 0 across the span instead of
    // every byte.
    for (size_t offset = 0; offset < span; offset += span / 97 + 1) {
      EXPECT_EQ((offset * bucket.reciprocal) >> SizeBucket::kReciprocalShift,
                offset / bucket.slot_size);
    }
  }
}

}  // namespace
}  // namespace base::corvel
