/*
 * Checks that DumpWithoutCrashing never reports a dump and that each call adds one to bucket 0 of
 * its status histogram.
 */
#include "base/debug/dump_without_crashing.h"

#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(DumpWithoutCrashingTest, TakesNoDumpAndCountsEachAttempt) {
  const CodeLocation here = CodeLocation::Make(__func__, __FILE__, __LINE__);
  // The first call makes sure the histogram exists before it is looked up.
  EXPECT_FALSE(DumpWithoutCrashing(here, Duration::FromSeconds(300)));
  HistogramBase* const histogram =
      StatisticsRecorder::FindHistogram("Stability.DumpWithoutCrashingStatus");
  ASSERT_NE(histogram, nullptr);
  const int64_t before = histogram->SnapshotSamples()->GetCount(0);
  EXPECT_FALSE(DumpWithoutCrashing(here, Duration()));
  EXPECT_EQ(histogram->SnapshotSamples()->GetCount(0), before + 1);
  EXPECT_EQ(histogram->SnapshotSamples()->GetCount(1), 0);
}

}  // namespace
}  // namespace base
