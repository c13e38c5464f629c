#include "base/metrics/histogram.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr int32_t kFlags = HistogramBase::kUmaTargetedFlag;

// Histograms live for the whole process, so tests compare against the counts
// they found.
class CountsBefore {
 public:
  CountsBefore(HistogramBase* histogram, std::initializer_list<int32_t> samples)
      : histogram_(histogram), total_(histogram->TotalCount()) {
    for (int32_t sample : samples) buckets_[sample] = histogram->BucketCount(sample);
  }
  int64_t AddedTotal() const { return histogram_->TotalCount() - total_; }
  int64_t Added(int32_t sample) const {
    return histogram_->BucketCount(sample) - buckets_.at(sample);
  }

 private:
  HistogramBase* histogram_;
  int64_t total_;
  std::map<int32_t, int64_t> buckets_;
};

TEST(HistogramTest, OneHistogramPerNameCountingSamples) {
  HistogramBase* histogram = Histogram::GetOrCreate("Test.Counts", 1, 1000, 20, kFlags);
  EXPECT_EQ(Histogram::GetOrCreate("Test.Counts", 1, 1000, 20, kFlags), histogram);
  EXPECT_EQ(FindHistogramForTesting("Test.Counts"), histogram);
  EXPECT_EQ(histogram->name(), "Test.Counts");
  const CountsBefore before(histogram, {5, 0, std::numeric_limits<int32_t>::max()});
  histogram->Add(5);
  histogram->Add(5);
  histogram->Add(-7);       // Underflow bucket.
  histogram->Add(1 << 30);  // Overflow bucket.
  EXPECT_EQ(before.AddedTotal(), 4);
  EXPECT_EQ(before.Added(5), 2);
  EXPECT_EQ(before.Added(0), 1);
  EXPECT_EQ(before.Added(std::numeric_limits<int32_t>::max()), 1);
}

TEST(HistogramTest, ExponentialRangesAscendFromMinimumToMaximum) {
  auto* histogram =
      static_cast<Histogram*>(Histogram::GetOrCreate("Test.Ranges", 1, 10000, 50, kFlags));
  const std::vector<int32_t>& ranges = histogram->ranges();
  ASSERT_EQ(ranges.size(), 51u);
  EXPECT_EQ(ranges[0], 0);
  EXPECT_EQ(ranges[1], 1);
  EXPECT_EQ(ranges[49], 10000);
  EXPECT_EQ(ranges[50], std::numeric_limits<int32_t>::max());
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i - 1], ranges[i]) << i;
  // Exponential: the upper buckets are far wider than the lower ones.
  EXPECT_GT(ranges[49] - ranges[48], 50 * (ranges[3] - ranges[2]));
}

TEST(HistogramTest, BadArgumentsGiveADummy) {
  struct Case {
    int32_t minimum;
    int32_t maximum;
    uint32_t bucket_count;
  } const cases[] = {{10, 10, 5}, {100, 10, 5}, {1, 100, 2}, {1, 5, 10}};
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "Test.Bad" + std::to_string(index++);
    HistogramBase* histogram =
        Histogram::GetOrCreate(name.c_str(), c.minimum, c.maximum, c.bucket_count, kFlags);
    histogram->Add(3);
    EXPECT_EQ(histogram->TotalCount(), 0) << name;
    EXPECT_EQ(FindHistogramForTesting(name.c_str()), nullptr) << name;
  }
  // A name reused with other bounds gets the dummy too, not the original.
  HistogramBase* original = Histogram::GetOrCreate("Test.Reused", 1, 100, 10, kFlags);
  HistogramBase* reused = Histogram::GetOrCreate("Test.Reused", 1, 200, 10, kFlags);
  EXPECT_NE(reused, original);
  reused->Add(1);
  EXPECT_EQ(original->TotalCount(), 0);
}

TEST(HistogramTest, TimesAreWholeMillisecondsClampedToInt32) {
  HistogramBase* histogram = Histogram::GetOrCreateForTime(
      "Test.Times", Duration::FromMilliseconds(1), Duration::FromSeconds(10), 50, kFlags);
  auto* ranges = &static_cast<Histogram*>(histogram)->ranges();
  EXPECT_EQ((*ranges)[1], 1);
  EXPECT_EQ((*ranges)[49], 10000);
  const CountsBefore before(histogram, {2, std::numeric_limits<int32_t>::max(), -1});
  histogram->AddTimeMilliseconds(Duration::FromMicroseconds(2999));  // 2 ms.
  histogram->AddTimeMilliseconds(Duration::Max());
  histogram->AddTimeMilliseconds(Duration::FromDays(-100));
  EXPECT_EQ(before.Added(2), 1);
  EXPECT_EQ(before.Added(std::numeric_limits<int32_t>::max()), 1);
  EXPECT_EQ(before.Added(-1), 1);
  EXPECT_EQ(before.AddedTotal(), 3);
}

TEST(HistogramTest, ExactLinearSamplesHaveABucketEach) {
  RecordExactLinearSample("Test.Exact", 3, 5);  // Creates it.
  HistogramBase* histogram = FindHistogramForTesting("Test.Exact");
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram, LinearHistogram::GetOrCreate("Test.Exact", 1, 5, 6, kFlags));
  const CountsBefore before(histogram, {0, 1, 2, 3, 4, 5});
  for (int32_t sample : {0, 1, 2, 2, 4, 5, 9}) RecordExactLinearSample("Test.Exact", sample, 5);
  const int64_t expected[] = {1, 1, 2, 0, 1};  // Samples 0 to 4.
  for (int32_t sample = 0; sample < 5; ++sample) {
    EXPECT_EQ(before.Added(sample), expected[sample]) << sample;
  }
  EXPECT_EQ(before.Added(5), 2);  // 5 and 9 overflow together.
  EXPECT_EQ(before.AddedTotal(), 7);
}

TEST(HistogramTest, SparseSamplesCountEachValueWithoutARange) {
  RecordSparseSample("Test.Sparse", -7);  // Creates it.
  HistogramBase* histogram = FindHistogramForTesting("Test.Sparse");
  ASSERT_NE(histogram, nullptr);
  const CountsBefore before(histogram, {-7, -6, 0, 1 << 30});
  for (int32_t sample : {-7, -7, 1 << 30}) RecordSparseSample("Test.Sparse", sample);
  EXPECT_EQ(before.Added(-7), 2);
  EXPECT_EQ(before.Added(-6), 0);
  EXPECT_EQ(before.Added(0), 0);
  EXPECT_EQ(before.Added(1 << 30), 1);
  EXPECT_EQ(before.AddedTotal(), 3);
}

TEST(HistogramTest, ConcurrentAddsAreAllCounted) {
  HistogramBase* histogram = LinearHistogram::GetOrCreate("Test.Concurrent", 1, 10, 11, kFlags);
  const CountsBefore before(histogram, {3});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([histogram, t] {
      for (int i = 0; i < 1000; ++i) histogram->Add(t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(before.AddedTotal(), 8000);
  EXPECT_EQ(before.Added(3), 1000);
}

}  // namespace
}  // namespace base
