/*
 * Checks the recorder through the histogram factories. Racing creators must receive one object,
 * and equal bucket ranges must be stored once. WriteGraph must filter by substring and sort by
 * name, and WriteAscii must draw bars, empty runs and percentages in a fixed layout. The exit dump
 * must appear when this file's verbose level is 1. All histograms go into the process-wide
 * recorder, so each test uses RecorderTest. names that no other test in the file shares.
 */
#include "base/metrics/statistics_recorder.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/logging/log_settings.h"
#include "base/logging/vlog.h"
#include "base/memory/exit_callback_registry.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Eight threads ask for one name at once. Odd threads pass a minimum of 1 and even ones 0, yet all
// must receive the same registered object.
TEST(StatisticsRecorderTest, RacingCreatorsGetOneObject) {
  constexpr int kThreads = 8;
  std::vector<HistogramBase*> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&results, t] {
      results[t] = t % 2 ? Histogram::GetOrCreate("RecorderTest.Race", 1, 1000, 20, 1)
                         : Histogram::GetOrCreate("RecorderTest.Race", 0, 1000, 20, 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (HistogramBase* result : results) EXPECT_EQ(result, results[0]);
  EXPECT_EQ(StatisticsRecorder::FindHistogram("RecorderTest.Race"), results[0]);
}

TEST(StatisticsRecorderTest, EqualRangesAreShared) {
  auto* const a =
      static_cast<Histogram*>(Histogram::GetOrCreate("RecorderTest.RangesA", 1, 777, 17, 1));
  auto* const b =
      static_cast<Histogram*>(Histogram::GetOrCreate("RecorderTest.RangesB", 1, 777, 17, 1));
  // The same kind and parameters give equal ranges, so both histograms share one stored set.
  EXPECT_EQ(a->bucket_ranges(), b->bucket_ranges());
  auto* const c =
      static_cast<Histogram*>(LinearHistogram::GetOrCreate("RecorderTest.RangesC", 1, 777, 17, 1));
  // A linear layout with the same limits and bucket count gives a different set.
  EXPECT_NE(a->bucket_ranges(), c->bucket_ranges());
  const std::vector<const BucketRanges*> all = StatisticsRecorder::GetBucketRanges();
  // GetBucketRanges holds each distinct set once, so the shared pointer appears exactly once.
  EXPECT_EQ(std::count(all.begin(), all.end(), a->bucket_ranges()), 1);
}

TEST(StatisticsRecorderTest, GraphListsMatchingNamesSorted) {
  Histogram::GetOrCreate("RecorderTest.SchedB", 1, 100, 10, 1)->Add(4);
  Histogram::GetOrCreate("RecorderTest.Other", 1, 100, 10, 1)->Add(4);
  SparseHistogram::GetOrCreate("RecorderTest.SchedA", 1)->Add(4);
  std::string graph;
  StatisticsRecorder::WriteGraph("Sched", &graph);
  ASSERT_EQ(graph.rfind("Collections of histograms for Sched\n", 0), 0u) << graph;
  std::vector<std::string> names;
  for (size_t at = graph.find("Histogram: "); at != std::string::npos;
       at = graph.find("Histogram: ", at + 1)) {
    // Each histogram's text starts with "Histogram: ", which is 11 characters. The name runs from
    // there to the next space.
    const size_t start = at + 11;
    names.push_back(graph.substr(start, graph.find(' ', start) - start));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const std::string& name : names) EXPECT_NE(name.find("Sched"), std::string::npos);
  const auto a = std::find(names.begin(), names.end(), "RecorderTest.SchedA");
  const auto b = std::find(names.begin(), names.end(), "RecorderTest.SchedB");
  EXPECT_NE(a, names.end());
  // The two must be adjacent, with SchedA first by strcmp order, even though the sparse one was
  // created last.
  EXPECT_EQ(b, a + 1);

  std::string everything;
  StatisticsRecorder::WriteGraph("", &everything);
  EXPECT_EQ(everything.rfind("Collections of all histograms\n", 0), 0u);
  // The empty query keeps histograms that do not contain "Sched".
  EXPECT_NE(everything.find("RecorderTest.Other"), std::string::npos);
}

TEST(StatisticsRecorderTest, EmptyRunsPrintOneLine) {
  // Add(0) lands in the bucket labelled 0 and Add(1000) in the last bucket, labelled 100. The
  // empty buckets between them print as one "..." line, and the mean is (0 + 1000) / 2 = 500.0.
  HistogramBase* const histogram = Histogram::GetOrCreate("RecorderTest.Ends", 1, 100, 10, 0x1);
  histogram->Add(0);
  histogram->Add(1000);
  std::string text;
  histogram->WriteAscii(&text);
  // A count of 1 draws one dash and the O, padded with spaces to 73 characters. {50.0%} on the
  // last line is the share of samples in earlier buckets, 1 of 2; the first line has no such part.
  const std::string bar = "-O" + std::string(71, ' ');
  EXPECT_EQ(text,
            "Histogram: RecorderTest.Ends recorded 2 samples, mean = 500.0 (flags = 0x1)\n"
            "0    " +
                bar +
                " (1 = 50.0%)\n"
                "1    ... \n"
                "100  " +
                bar + " (1 = 50.0%) {50.0%}\n");
}

TEST(StatisticsRecorderTest, LongBarsAreScaledToTheLineWidth) {
  HistogramBase* const histogram = Histogram::GetOrCreate("RecorderTest.Scaled", 1, 100, 10, 0x1);
  // 144 exceeds the 72-dash width, so bars are scaled by 72/144: 144 draws 72 dashes and 72 draws
  // 36, padded to the same column. 144 of 216 samples is 66.7% and 72 is 33.3%. Bucket 3 has
  // nothing before it, hence {0.0%}.
  histogram->AddCount(3, 144);
  histogram->AddCount(50, 72);
  std::string text;
  histogram->WriteAscii(&text);
  EXPECT_NE(text.find("3   " + std::string(72, '-') + "O (144 = 66.7%) {0.0%}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string(36, '-') + "O" + std::string(36, ' ') + " (72 = 33.3%)"),
            std::string::npos)
      << text;
}

// CatchDump sets this when the exit dump reaches the log handler.
bool g_dump_seen = false;

bool CatchDump(int severity, const char* /*file*/, int line, size_t /*message_start*/,
               const std::string& text) {
  // -1 and 453 match the severity and kDumpLine that the recorder passes to LogMessage. The text
  // must hold the all-histograms header and this test's histogram.
  if (severity == -1 && line == 453 &&
      text.find("Collections of all histograms\n") != std::string::npos &&
      text.find("Histogram: RecorderTest.AtExit recorded 1 samples") != std::string::npos) {
    g_dump_seen = true;
  }
  return true;
}

TEST(StatisticsRecorderTest, DumpsAtExitWhenVerbose) {
  // "statistics_recorder=1" sets verbose level 1 for the recorder's file, so DumpWanted holds. The
  // flag is read after the registry's scope ends, and the body's exit code, 7 when the dump was
  // seen and 1 otherwise, is what the macro checks.
  EXPECT_EXIT_CODE(
      {
        int32_t level = 0;
        internal::InstallVlogSettings(new VlogSettings("", "statistics_recorder=1", &level));
        SetLogMessageHandler(&CatchDump);
        {
          ExitCallbackRegistry registry;
          Histogram::GetOrCreate("RecorderTest.AtExit", 1, 100, 10, 1)->Add(7);
        }
        std::exit(g_dump_seen ? 7 : 1);
      },
      7u);
}

}  // namespace
}  // namespace base
