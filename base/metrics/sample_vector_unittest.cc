/*
 * Tests the dense containers through a subclass that exposes the single-sample word, whether a
 * counts array exists, and the bucket search. Two range layouts are built by helpers: power-of-two
 * boundaries, and one bucket per small value, both ending at INT_MAX. The cases cover bucket
 * lookup, when samples stay in the word and when they move to the array, and how large a count the
 * word can hold. They also cover serialisation round trips, merging from containers with other
 * ranges, and subtracting back to empty.
 */
#include "base/metrics/sample_vector.h"

#include <climits>
#include <memory>

#include "base/containers/serial_buffer.h"
#include "base/metrics/sample_map.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Shows the single-sample word and whether counts exist.
class InspectableSampleVector : public SampleVector {
 public:
  using SampleVector::SampleVector;
  // Loads the raw word, with the bucket index in its low 16 bits and the count in its high 16 bits
  // while it is enabled.
  uint32_t word() const { return metadata()->single_sample.load(); }
  bool has_counts() const { return counts() != nullptr; }
  size_t BucketOf(int32_t value) const { return GetBucketIndex(value); }
};

// Boundaries 0, 1, 2, 4, 8, ..., 2^k, INT_MAX.
std::unique_ptr<BucketRanges> PowerRanges(size_t buckets) {
  // Makes buckets + 1 boundaries and fills indexes 1 .. buckets - 1 with 1, 2, 4, ...;
  // PowerRanges(10) has 256 at index 9 and INT_MAX at index 10, and index 0 keeps the value the
  // constructor gave it.
  auto ranges = std::make_unique<BucketRanges>(buckets + 1);
  int32_t value = 1;
  for (size_t i = 1; i < buckets; ++i, value *= 2) ranges->set_range(i, value);
  ranges->set_range(buckets, INT_MAX);
  // Recomputes the checksum because the boundaries changed after construction.
  ranges->ResetChecksum();
  return ranges;
}

// One bucket per value 0 .. n - 1, then the overflow bucket.
std::unique_ptr<BucketRanges> ExactRanges(size_t buckets) {
  auto ranges = std::make_unique<BucketRanges>(buckets + 1);
  // ExactRanges(6) gives boundaries 0, 1, 2, 3, 4, 5, INT_MAX, so the last bucket is [5, INT_MAX).
  for (size_t i = 1; i < buckets; ++i) ranges->set_range(i, static_cast<int32_t>(i));
  ranges->set_range(buckets, INT_MAX);
  ranges->ResetChecksum();
  return ranges;
}

TEST(SampleVectorTest, BucketSearch) {
  std::unique_ptr<BucketRanges> powers = PowerRanges(10);
  InspectableSampleVector samples(1, powers.get());
  EXPECT_EQ(samples.BucketOf(0), 0u);
  EXPECT_EQ(samples.BucketOf(1), 1u);
  EXPECT_EQ(samples.BucketOf(3), 2u);
  EXPECT_EQ(samples.BucketOf(4), 3u);
  EXPECT_EQ(samples.BucketOf(255), 8u);
  EXPECT_EQ(samples.BucketOf(256), 9u);
  // INT_MAX - 1 is the largest value accepted, because the last boundary itself is excluded.
  EXPECT_EQ(samples.BucketOf(INT_MAX - 1), 9u);
  std::unique_ptr<BucketRanges> exact = ExactRanges(6);
  InspectableSampleVector exact_samples(1, exact.get());
  EXPECT_EQ(exact_samples.BucketOf(4), 4u);
  EXPECT_EQ(exact_samples.BucketOf(5), 5u);
  // 1000 lands in the overflow bucket [5, INT_MAX) through the path that needs no search.
  EXPECT_EQ(exact_samples.BucketOf(1000), 5u);
}

TEST(SampleVectorTest, OneBucketStaysInTheWordUntilASecondBucket) {
  std::unique_ptr<BucketRanges> ranges = PowerRanges(10);
  InspectableSampleVector samples(1, ranges.get());
  samples.Accumulate(5, 3);
  // 5 falls in bucket 3, which is [4, 8); the count 3 sits in the upper half of the word.
  EXPECT_EQ(samples.word(), 3u | 3u << 16);  // bucket of 5 is 3
  EXPECT_FALSE(samples.has_counts());
  EXPECT_EQ(samples.GetCount(5), 3);
  EXPECT_EQ(samples.GetCount(1), 0);
  EXPECT_EQ(samples.TotalCount(), 3);
  samples.Accumulate(100, 1);
  EXPECT_TRUE(samples.has_counts());
  // Touching a second bucket forces the array, and the 3 samples the word held are moved into
  // bucket 3.
  EXPECT_EQ(samples.word(), kDisabledSingleSample);
  EXPECT_EQ(samples.GetCount(5), 3);
  EXPECT_EQ(samples.GetCount(100), 1);
  EXPECT_EQ(samples.TotalCount(), 4);
  // 5 × 3 + 100 × 1 = 115.
  EXPECT_EQ(samples.sum(), 115);
  EXPECT_EQ(samples.redundant_count(), 4);
}

TEST(SampleVectorTest, TheWordHoldsUpTo65535Samples) {
  std::unique_ptr<BucketRanges> ranges = PowerRanges(10);
  InspectableSampleVector samples(1, ranges.get());
  // 65535 is the most the 16-bit count half can hold, so the 65536th sample moves everything to
  // the array.
  for (int i = 0; i < 65535; ++i) samples.Accumulate(2, 1);
  EXPECT_FALSE(samples.has_counts());
  samples.Accumulate(2, 1);
  EXPECT_TRUE(samples.has_counts());
  EXPECT_EQ(samples.GetCount(2), 65536);
  EXPECT_EQ(samples.TotalCount(), samples.redundant_count());

  InspectableSampleVector large(1, ranges.get());
  // A single count of 0x10000 does not fit in the word either, so it goes straight to the array.
  large.Accumulate(2, 0x10000);
  EXPECT_TRUE(large.has_counts());
  EXPECT_EQ(large.GetCount(2), 0x10000);
}

TEST(SampleVectorTest, TheWordNeverBecomesTheDisabledValue) {
  std::unique_ptr<BucketRanges> ranges = ExactRanges(0x10001);
  InspectableSampleVector samples(1, ranges.get());
  // ExactRanges(0x10001) puts value 0xFFFF in bucket 0xFFFF, so the word is 0xFFFF | 0xFFFE << 16.
  samples.Accumulate(0xFFFF, 0xFFFE);
  EXPECT_EQ(samples.word(), 0xFFFEFFFFu);
  // In bucket 0xFFFF, a count of 0xFFFF is not kept in the word and the sample goes to the array,
  // although the same count stays in the word in bucket 2 above.
  samples.Accumulate(0xFFFF, 1);
  EXPECT_TRUE(samples.has_counts());
  EXPECT_EQ(samples.GetCount(0xFFFF), 0xFFFF);
}

TEST(SampleVectorTest, SerializeRoundTrips) {
  std::unique_ptr<BucketRanges> ranges = PowerRanges(10);
  // Runs once with a source still in its word and once with a source that has an array.
  for (bool two_buckets : {false, true}) {
    SampleVector source(1, ranges.get());
    source.Accumulate(5, 4);
    if (two_buckets) source.Accumulate(300, 2);
    SerialBuffer buffer;
    source.Serialize(&buffer);
    SampleVector copy(1, ranges.get());
    SerialBufferReader reader(buffer);
    ASSERT_TRUE(copy.AddFromSerialBuffer(&reader));
    EXPECT_EQ(copy.sum(), source.sum());
    EXPECT_EQ(copy.redundant_count(), source.redundant_count());
    EXPECT_EQ(copy.GetCount(5), 4);
    EXPECT_EQ(copy.GetCount(300), two_buckets ? 2 : 0);
  }
  // An empty buffer has nothing to read, so the add fails.
  SerialBuffer empty;
  SerialBufferReader short_reader(empty);
  SampleVector target(1, ranges.get());
  EXPECT_FALSE(target.AddFromSerialBuffer(&short_reader));
}

TEST(SampleVectorTest, ForeignRangesFailAtTheFirstMismatch) {
  std::unique_ptr<BucketRanges> powers = PowerRanges(10);
  std::unique_ptr<BucketRanges> exact = ExactRanges(10);
  SampleVector source(1, exact.get());
  source.Accumulate(1, 1);  // [1, 2): also a bucket of the powers
  source.Accumulate(3, 1);  // [3, 4): no bucket of the powers
  SampleVector target(1, powers.get());
  // The merge fails at [3,4), which matches no power-of-two bucket, after [1,2) has already been
  // added.
  EXPECT_FALSE(target.Add(source));
  EXPECT_EQ(target.GetCount(1), 1);
  EXPECT_EQ(target.GetCount(3), 0);

  SampleMap map(1);
  // -4 is below the first boundary 0, so the map's only entry is refused at once.
  map.Accumulate(-4, 1);
  EXPECT_FALSE(SampleVector(1, powers.get()).Add(map));
}

TEST(SampleVectorTest, SubtractingEverythingEmptiesTheWord) {
  std::unique_ptr<BucketRanges> ranges = PowerRanges(10);
  InspectableSampleVector samples(1, ranges.get());
  samples.Accumulate(5, 2);
  SampleVector copy(1, ranges.get());
  copy.Add(samples);
  // Subtracting a copy of the single sample leaves a zero count in the word.
  samples.Subtract(copy);
  EXPECT_EQ(samples.TotalCount(), 0);
  EXPECT_EQ(samples.sum(), 0);
  EXPECT_TRUE(samples.Iterator()->Done());
}

}  // namespace
}  // namespace base
