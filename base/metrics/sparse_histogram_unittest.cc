/*
 * Tests sparse histograms end to end: recording through the global helper, lookup by name,
 * dropping of non-positive counts, snapshots and deltas, and the text and parameter forms. It also
 * checks that sample maps accept only entries one value wide and stay unchanged when they refuse
 * one. Finally, it checks that the do-nothing histogram records and reports nothing and is not
 * registered.
 */
#include "base/metrics/sparse_histogram.h"

#include <limits>
#include <memory>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/statistics_recorder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(SparseHistogramTest, ExactValuesAndDeltas) {
  const char* const name = "SparseHistogramTest.Values";
  RecordSparseSample(name, -7);
  RecordSparseSample(name, -7);
  HistogramBase* const histogram = StatisticsRecorder::FindHistogram(name);
  ASSERT_NE(histogram, nullptr);
  EXPECT_EQ(histogram->GetHistogramType(), HistogramType::kSparseHistogram);
  // The test expects RecordSparseSample to create the histogram with exactly kUmaTargetedFlag.
  EXPECT_EQ(histogram->flags(), HistogramBase::kUmaTargetedFlag);
  histogram->AddCount(3, 0);
  histogram->AddCount(3, -2);
  std::unique_ptr<HistogramSamples> samples = histogram->SnapshotSamples();
  EXPECT_EQ(samples->GetCount(-7), 2);
  EXPECT_EQ(samples->TotalCount(), 2);
  std::unique_ptr<SampleCountIterator> it = samples->Iterator();
  ASSERT_FALSE(it->Done());
  int32_t min = 0;
  int64_t max = 0;
  int32_t count = 0;
  it->Get(&min, &max, &count);
  EXPECT_EQ(min, -7);
  // A map entry covers a single value, so its upper bound is min + 1.
  EXPECT_EQ(max, -6);
  EXPECT_EQ(count, 2);
  it->Next();
  EXPECT_TRUE(it->Done());

  // The first delta takes both samples; the second finds nothing new, while SnapshotSamples still
  // counts them through the logged side.
  EXPECT_EQ(histogram->SnapshotDelta()->TotalCount(), 2);
  std::unique_ptr<HistogramSamples> second = histogram->SnapshotDelta();
  EXPECT_EQ(second->TotalCount(), 0);
  EXPECT_TRUE(second->Iterator()->Done());
  EXPECT_EQ(histogram->SnapshotSamples()->GetCount(-7), 2);
  histogram->Add(9);
  // The final delta holds only the sample added since the last delta.
  EXPECT_EQ(histogram->SnapshotFinalDelta()->TotalCount(), 1);
  // A second GetOrCreate finds the registered histogram rather than making a new one.
  EXPECT_EQ(SparseHistogram::GetOrCreate(name, 1), histogram);
}

TEST(SparseHistogramTest, TextForm) {
  HistogramBase* const histogram = SparseHistogram::GetOrCreate("SparseHistogramTest.Text", 1);
  histogram->Add(5);
  histogram->AddCount(120, 2);
  std::string text;
  histogram->WriteAscii(&text);
  // Labels are padded to five columns, and the shares are of 3 samples: 1 is 33.3% and 2 is 66.7%.
  EXPECT_EQ(text,
            "Histogram: SparseHistogramTest.Text recorded 3 samples (flags = 0x1)\n"
            "5    -O" +
                std::string(71, ' ') +
                " (1 = 33.3%)\n"
                "120  --O" +
                std::string(70, ' ') + " (2 = 66.7%)\n");
  ValueDict parameters = histogram->GetParameters();
  EXPECT_EQ(*parameters.FindString("type"), "SPARSE_HISTOGRAM");
  EXPECT_EQ(parameters.size(), 1u);
}

TEST(SparseHistogramTest, MapsRefuseNonUnitBuckets) {
  SampleMap map(1);
  map.Accumulate(10, 2);
  SampleMap other(1);
  // Entries one value wide from one map match the other map's keys, so adding and then subtracting
  // both succeed and cancel out.
  other.Add(map);
  EXPECT_EQ(other.GetCount(10), 2);
  EXPECT_EQ(other.sum(), 20);
  other.Subtract(map);
  EXPECT_EQ(other.TotalCount(), 0);
  EXPECT_TRUE(other.Iterator()->Done());

  // Entries wider than one value match no key of a map: refused, and the
  // map's counts stay as they were.
  BucketRanges ranges(4);
  ranges.set_range(0, 0);
  ranges.set_range(1, 10);
  ranges.set_range(2, 20);
  ranges.set_range(3, std::numeric_limits<int32_t>::max());
  ranges.ResetChecksum();
  SampleVector wide(1, &ranges);
  wide.Accumulate(12, 3);
  for (const HistogramSamples::Operator op :
       {HistogramSamples::Operator::kAdd, HistogramSamples::Operator::kSubtract}) {
    SampleMap target(1);
    target.Accumulate(10, 1);
    std::unique_ptr<SampleCountIterator> entries = wide.Iterator();
    // The entry [10,20) holding 12 with count 3 spans ten values, so the map refuses it under
    // either operator.
    EXPECT_FALSE(target.AddSubtractImpl(entries.get(), op));
    EXPECT_EQ(target.GetCount(10), 1);
    EXPECT_EQ(target.GetCount(12), 0);
    EXPECT_EQ(target.TotalCount(), 1);
  }
}

TEST(DummyHistogramTest, ChangesNothing) {
  DummyHistogram* const dummy = DummyHistogram::GetInstance();
  EXPECT_EQ(dummy->GetHistogramType(), HistogramType::kDummyHistogram);
  // The dummy accepts any construction arguments.
  EXPECT_TRUE(dummy->HasConstructionArguments(1, 2, 3));
  dummy->Add(1);
  dummy->AddCount(2, 5);
  SampleMap map(1);
  map.Accumulate(1, 1);
  dummy->AddSamples(map);
  EXPECT_EQ(dummy->SnapshotSamples()->TotalCount(), 0);
  EXPECT_EQ(dummy->SnapshotDelta()->TotalCount(), 0);
  EXPECT_EQ(dummy->SnapshotFinalDelta()->TotalCount(), 0);
  EXPECT_TRUE(dummy->SnapshotSamples()->Iterator()->Done());
  std::string text;
  dummy->WriteAscii(&text);
  EXPECT_EQ(text, "");
  EXPECT_TRUE(dummy->ToGraphDict().empty());
  // The dummy is not registered, so looking up its name finds nothing.
  EXPECT_EQ(StatisticsRecorder::FindHistogram("dummy_histogram"), nullptr);
}

}  // namespace
}  // namespace base
