/*
 * Tests the histogram factories and the shared base and samples code through the public API: name
 * ids and interning, refusals that return the dummy histogram and are counted in report
 * histograms, repeated requests, the linear, boolean and custom bucket layouts, clamping, deltas,
 * corruption checks, concurrent adds, time samples and the text form. Created histograms are
 * registered with StatisticsRecorder and outlive each test, so every test uses names of its own.
 * `ReportCount` reads a report histogram and looks up the sample keyed by a name's id truncated to
 * int32.
 */
#include "base/metrics/histogram.h"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "base/containers/serial_buffer.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// The samples a report histogram holds for `name`'s id.
int32_t ReportCount(const char* report, const std::string& name) {
  HistogramBase* const histogram = StatisticsRecorder::FindHistogram(report);
  if (histogram == nullptr) return 0;
  // Casting the 64-bit id to int32 keeps its low 32 bits, the key the report histograms use.
  return histogram->SnapshotSamples()->GetCount(static_cast<int32_t>(HashHistogramName(name)));
}

TEST(HistogramTest, NameIdsAreTheFirstEightDigestBytesBigEndian) {
  // The expected ids are fixed; any change to the digest or the byte order makes these fail.
  EXPECT_EQ(HashHistogramName("Test.Exp"), 0x33AA6EF4DE636294u);
  EXPECT_EQ(DummyHistogram::GetInstance()->NameHash(), 0xCE7FC84D2C009749u);
  EXPECT_STREQ(DummyHistogram::GetInstance()->histogram_name(), "dummy_histogram");
  EXPECT_STREQ(HistogramTypeToString(HistogramType::kSparseHistogram), "SPARSE_HISTOGRAM");
  // 9 is not an enumerator, so the fallback string is expected.
  EXPECT_STREQ(HistogramTypeToString(static_cast<HistogramType>(9)), "UNKNOWN");
}

TEST(HistogramTest, InternedNamesAreSharedCopies) {
  std::string name = "HistogramTest.Interned";
  const char* const first = InternHistogramName(name);
  // Changing the caller's string after interning must not reach the interned copy.
  name[0] = 'X';
  EXPECT_STREQ(first, "HistogramTest.Interned");
  // The same pointer, not just equal text, for an equal name.
  EXPECT_EQ(InternHistogramName("HistogramTest.Interned"), first);
}

TEST(HistogramTest, RefusedRequestsGiveTheDummyAndAreCounted) {
  struct Refusal {
    const char* name;
    int32_t minimum;
    int32_t maximum;
    size_t bucket_count;
    bool too_many;
  };
  const Refusal refusals[] = {
      {"HistogramTest.Bad.MinAboveMax", 100, 1, 10, false},
      {"HistogramTest.Bad.TwoBuckets", 1, 100, 2, false},
      {"HistogramTest.Bad.EqualBounds", 5, 5, 3, false},
      {"HistogramTest.Bad.BoundsTooClose", 1, 5, 10, false},
      {"HistogramTest.Bad.TooManyBuckets", 1, 1000000, 1003, true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Histogram::GetOrCreate(r.name, r.minimum, r.maximum, r.bucket_count, 1),
              DummyHistogram::GetInstance());
    // Each refusal is reported exactly once under the refused name's id.
    EXPECT_EQ(ReportCount("Histogram.BadConstructionArguments", r.name), 1);
    EXPECT_EQ(ReportCount("Histogram.TooManyBuckets.1000", r.name), r.too_many ? 1 : 0);
    // A refused name is never registered.
    EXPECT_EQ(StatisticsRecorder::FindHistogram(r.name), nullptr);
  }
}

TEST(HistogramTest, UseCounterNamesMayHaveManyBuckets) {
  const char* const name = "Tarsel.UseCounter.HistogramTest";
  // This name is not refused although it asks for 1003 buckets; the request is still counted as
  // too many buckets, but not as bad arguments.
  HistogramBase* const histogram = LinearHistogram::GetOrCreate(name, 1, 2000, 1003, 1);
  ASSERT_NE(histogram, DummyHistogram::GetInstance());
  EXPECT_EQ(static_cast<Histogram*>(histogram)->BucketCount(), 1003u);
  EXPECT_EQ(ReportCount("Histogram.TooManyBuckets.1000", name), 1);
  EXPECT_EQ(ReportCount("Histogram.BadConstructionArguments", name), 0);
}

TEST(HistogramTest, RepeatRequestsCompareNormalisedArguments) {
  const char* const name = "HistogramTest.Repeat";
  HistogramBase* const histogram = Histogram::GetOrCreate(name, 1, 1000, 50, 1);
  ASSERT_NE(histogram, DummyHistogram::GetInstance());
  // A minimum of 0 normalises to 1: the same request.
  EXPECT_EQ(Histogram::GetOrCreate(name, 0, 1000, 50, 1), histogram);
  // A different maximum for a registered name gives the dummy and one mismatch report.
  EXPECT_EQ(Histogram::GetOrCreate(name, 1, INT_MAX, 50, 1), DummyHistogram::GetInstance());
  EXPECT_EQ(ReportCount("Histogram.MismatchedConstructionArguments", name), 1);
  // The same numbers under another kind are also a mismatch, so the count reaches 2.
  EXPECT_EQ(LinearHistogram::GetOrCreate(name, 1, 1000, 50, 1), DummyHistogram::GetInstance());
  EXPECT_EQ(ReportCount("Histogram.MismatchedConstructionArguments", name), 2);
  // The first histogram stays registered with its own maximum.
  EXPECT_EQ(StatisticsRecorder::FindHistogram(name), histogram);
  EXPECT_EQ(static_cast<Histogram*>(histogram)->DeclaredMax(), 1000);
}

TEST(HistogramTest, SparseRequestForABucketedNameTraps) {
  Histogram::GetOrCreate("HistogramTest.NotSparse", 1, 100, 10, 1);
  // Unlike a bucketed mismatch, asking for a sparse histogram under a bucketed name traps instead
  // of returning the dummy.
  EXPECT_TRAP(SparseHistogram::GetOrCreate("HistogramTest.NotSparse", 1));
}

TEST(HistogramTest, LinearOneOfTwoBecomesThreeBuckets) {
  auto* const histogram =
      static_cast<Histogram*>(LinearHistogram::GetOrCreate("HistogramTest.LinearOne", 1, 1, 2, 1));
  ASSERT_NE(static_cast<HistogramBase*>(histogram), DummyHistogram::GetInstance());
  EXPECT_EQ(histogram->BucketCount(), 3u);
  EXPECT_EQ(histogram->DeclaredMin(), 1);
  EXPECT_EQ(histogram->DeclaredMax(), 2);
  EXPECT_EQ(histogram->GetHistogramType(), HistogramType::kLinearHistogram);
}

TEST(HistogramTest, BooleanAndCustomLayouts) {
  auto* const boolean =
      static_cast<Histogram*>(BooleanHistogram::GetOrCreate("HistogramTest.Boolean", 1));
  // Three buckets: 0, 1, and 2 and above.
  EXPECT_EQ(boolean->bucket_ranges()->ranges(), (std::vector<int32_t>{0, 1, 2, INT_MAX}));
  EXPECT_EQ(boolean->bucket_ranges()->checksum(), 0x3EB2A456u);
  boolean->AddBoolean(true);
  EXPECT_EQ(boolean->SnapshotSamples()->GetCount(1), 1);

  auto* const custom = static_cast<Histogram*>(
      CustomHistogram::GetOrCreate("HistogramTest.Custom", {50, 10, 10, 20}, 1));
  EXPECT_EQ(custom->bucket_ranges()->ranges(), (std::vector<int32_t>{0, 10, 20, 50, INT_MAX}));
  // A negative boundary makes the request fail.
  EXPECT_EQ(CustomHistogram::GetOrCreate("HistogramTest.CustomBad", {-3, 5}, 1),
            DummyHistogram::GetInstance());
  SerialBuffer buffer;
  custom->SerializeInfo(&buffer);
  SerialBufferReader reader(buffer);
  StringSpan name;
  int32_t fields[8] = {};
  ASSERT_TRUE(reader.ReadBytes(&name));
  for (int32_t& field : fields) ASSERT_TRUE(reader.ReadInt(&field));
  EXPECT_EQ(std::string(name.data(), name.size()), "HistogramTest.Custom");
  // flags, min, max, bucket count, checksum, then boundaries 1 to 3.
  EXPECT_EQ(fields[0], 1);
  EXPECT_EQ(fields[1], 10);
  EXPECT_EQ(fields[2], 50);
  // Five range values make 4 buckets; min and max are the first and last custom boundaries.
  EXPECT_EQ(fields[3], 4);
  EXPECT_EQ(static_cast<uint32_t>(fields[4]), custom->bucket_ranges()->checksum());
  EXPECT_EQ(fields[5], 10);
  EXPECT_EQ(fields[7], 50);
}

TEST(HistogramTest, SamplesAreClampedAndEmptyCountsIgnored) {
  HistogramBase* const histogram = Histogram::GetOrCreate("HistogramTest.Clamp", 1, 1000, 10, 1);
  // -5 lands in the bucket counted at 0 and INT_MAX in the one counted at INT_MAX - 1.
  histogram->Add(-5);
  histogram->Add(INT_MAX);
  histogram->AddCount(7, 0);
  // Zero and negative counts are dropped, so the total stays 2.
  histogram->AddCount(7, -3);
  std::unique_ptr<HistogramSamples> samples = histogram->SnapshotSamples();
  EXPECT_EQ(samples->GetCount(0), 1);
  EXPECT_EQ(samples->GetCount(INT_MAX - 1), 1);
  EXPECT_EQ(samples->GetCount(7), 0);
  EXPECT_EQ(samples->TotalCount(), 2);
  EXPECT_EQ(histogram->FindCorruption(*samples), 0u);
}

TEST(HistogramTest, PersistentFlagIsClearedOnHeapHistograms) {
  // 0x41 carries the persistent flag 0x40, which a heap histogram drops, leaving 0x1.
  HistogramBase* const histogram = Histogram::GetOrCreate("HistogramTest.Flags", 1, 100, 10, 0x41);
  EXPECT_EQ(histogram->flags(), 0x1);
  ValueDict parameters = histogram->GetParameters();
  EXPECT_EQ(*parameters.FindString("type"), "HISTOGRAM");
  EXPECT_EQ(parameters.Find("bucket_count")->GetInt(), 10);
  EXPECT_EQ(parameters.Find("max")->GetInt(), 100);
}

TEST(HistogramTest, DeltasMoveSamplesToTheLoggedSide) {
  HistogramBase* const histogram = Histogram::GetOrCreate("HistogramTest.Delta", 1, 100, 10, 1);
  histogram->Add(3);
  histogram->Add(50);
  // The final delta copies without moving, so the following `SnapshotDelta` still sees both
  // samples.
  EXPECT_EQ(histogram->SnapshotFinalDelta()->TotalCount(), 2);
  std::unique_ptr<HistogramSamples> delta = histogram->SnapshotDelta();
  EXPECT_EQ(delta->TotalCount(), 2);
  EXPECT_EQ(delta->sum(), 53);
  // The previous delta moved everything to the logged side.
  EXPECT_EQ(histogram->SnapshotDelta()->TotalCount(), 0);
  histogram->Add(3);
  std::unique_ptr<HistogramSamples> all = histogram->SnapshotSamples();
  // Logged samples (2) plus the new one (1).
  EXPECT_EQ(all->TotalCount(), 3);
  EXPECT_EQ(all->GetCount(3), 2);
  EXPECT_EQ(all->redundant_count(), 3);
}

// Samples whose redundant total is off by `skew` from their buckets.
std::unique_ptr<SampleVector> SkewedSamples(const BucketRanges* ranges, int32_t skew) {
  auto samples = std::make_unique<SampleVector>(1, ranges);
  // The buckets and the redundant total both hold 10 here.
  samples->Accumulate(5, 10);
  SerialBuffer buffer;
  buffer.WriteUint64(0);
  buffer.WriteInt(skew);
  SerialBufferReader reader(buffer);
  // A buffer with a sum of 0, a total of `skew` and no entries raises only the redundant total,
  // leaving it off from the buckets by `skew`.
  EXPECT_TRUE(samples->AddFromSerialBuffer(&reader));
  return samples;
}

TEST(HistogramTest, FindCorruptionChecksOrderChecksumAndTotals) {
  auto* const histogram =
      static_cast<Histogram*>(Histogram::GetOrCreate("HistogramTest.Corrupt", 1, 100, 10, 1));
  const BucketRanges* const ranges = histogram->bucket_ranges();
  // A skew of 5 is not reported, while 6 and -6 are, as high and low counts.
  EXPECT_EQ(histogram->FindCorruption(*SkewedSamples(ranges, 5)), 0u);
  EXPECT_EQ(histogram->FindCorruption(*SkewedSamples(ranges, 6)), HistogramBase::kCountHighError);
  EXPECT_EQ(histogram->FindCorruption(*SkewedSamples(ranges, -6)), HistogramBase::kCountLowError);

  // Boundaries 0, 5, 5, INT_MAX repeat 5, which breaks ascending order.
  BucketRanges broken(4);
  broken.set_range(1, 5);
  broken.set_range(2, 5);
  broken.set_range(3, INT_MAX);
  std::unique_ptr<HistogramBase> bad = Histogram::CreateWithSamples(
      HistogramType::kHistogram, "HistogramTest.Broken", &broken,
      std::make_unique<SampleVector>(1, &broken), std::make_unique<SampleVector>(1, &broken));
  // The checksum is changed after creation so it no longer matches the ranges.
  broken.set_checksum(1);
  EXPECT_EQ(bad->FindCorruption(*bad->SnapshotSamples()),
            HistogramBase::kBucketOrderError | HistogramBase::kRangeChecksumError);
}

TEST(HistogramTest, ConcurrentAddsAreExact) {
  HistogramBase* const histogram =
      Histogram::GetOrCreate("HistogramTest.Concurrent", 1, 1000, 50, 1);
  constexpr int kThreads = 8;
  constexpr int kAdds = 1000000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([histogram, t] {
      // Values run from 0 to 1099, so some exceed the maximum of 1000; eight threads add 8,000,000
      // samples in all.
      for (int i = 0; i < kAdds; ++i) histogram->Add((i + t) % 1100);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::unique_ptr<HistogramSamples> samples = histogram->SnapshotSamples();
  EXPECT_EQ(samples->TotalCount(), kThreads * kAdds);
  // The redundant total equal to the bucket total shows no concurrent update was lost.
  EXPECT_EQ(samples->redundant_count(), samples->TotalCount());
}

TEST(HistogramTest, TimeHistogramsUseWholeMilliseconds) {
  HistogramBase* const histogram = Histogram::GetOrCreateForTime(
      "HistogramTest.Time", Duration::FromMicroseconds(1500), Duration::FromSeconds(10), 50, 1);
  EXPECT_EQ(static_cast<Histogram*>(histogram)->DeclaredMin(), 1);
  EXPECT_EQ(static_cast<Histogram*>(histogram)->DeclaredMax(), 10000);
  histogram->AddTimeMilliseconds(Duration::FromMicroseconds(2999));
  // 2999 µs records 2, the whole milliseconds.
  EXPECT_EQ(histogram->SnapshotSamples()->sum(), 2);
}

TEST(HistogramTest, TextFormShowsMeanFlagsAndPercentages) {
  HistogramBase* const histogram = Histogram::GetOrCreate("Test.Exp", 1, 1000, 50, 1);
  histogram->Add(1);
  histogram->Add(5);
  histogram->Add(10);
  std::string text;
  histogram->WriteAscii(&text);
  // The mean is (1 + 5 + 10) / 3 = 5.3, and the flag 0x1 is printed.
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "Histogram: Test.Exp recorded 3 samples, mean = 5.3 (flags = 0x1)");
  EXPECT_NE(text.find("(1 = 33.3%)"), std::string::npos) << text;
  ValueDict dict = histogram->ToGraphDict();
  EXPECT_EQ(*dict.FindString("name"), "Test.Exp");
}

}  // namespace
}  // namespace base
