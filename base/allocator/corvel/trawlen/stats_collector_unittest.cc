/*
 * Checks that per-thread scanner and mutator phases reach the sink. Histogram names are built from
 * the process name and only for phases with time. The survival rate is survived bytes over the
 * starting quarantine size.
 */
#include "base/allocator/corvel/trawlen/stats_collector.h"

#include <windows.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/allocator/corvel/trawlen/trawlen_test_support.h"
#include "gtest/gtest.h"

namespace base::corvel {
namespace {

TEST(ScanStatisticsTest, ReportsPhasesAndNamesHistogramsByProcess) {
  ScanStatistics statistics("proc", 1000);
  statistics.StartScannerPhase(ScanStatistics::kScannerOverall);
  statistics.StartScannerPhase(ScanStatistics::kScannerSweep);
  ::Sleep(5);
  statistics.EndScannerPhase(ScanStatistics::kScannerSweep);
  statistics.EndScannerPhase(ScanStatistics::kScannerOverall);
  statistics.AddSurvivedBytes(250);

  test::RecordingSink sink;
  statistics.Report(&sink);
  EXPECT_TRUE(sink.mutator_phases.empty());
  // Two records: the sweep phase and the overall phase, both on this thread.
  ASSERT_EQ(sink.scanner_phases.size(), 2u);
  EXPECT_EQ(sink.scanner_phases[0].thread_id, ::GetCurrentThreadId());
  // Histograms follow phase index, so Sweep (2) comes before the overall run (3); Clear and Scan
  // have no time and get none.
  EXPECT_EQ(sink.histograms,
            (std::vector<std::string>{"CV.Trawlen.proc.Scanner.Sweep", "CV.Trawlen.proc.Scanner"}));
  EXPECT_EQ(sink.survived_bytes.load(), 250u);
  // 250 survived of the 1000 the cycle started with.
  EXPECT_DOUBLE_EQ(sink.survival_rate, 0.25);
  // The overall phase spans the 5 ms sleep. 4000 µs leaves room for a sleep that returns early on
  // a coarse timer.
  EXPECT_GE(statistics.OverallTime().InMicroseconds(), 4000);
}

TEST(ScanStatisticsTest, NoHistogramsWithoutProcessName) {
  ScanStatistics statistics(nullptr, 0);
  statistics.StartMutatorPhase(ScanStatistics::kMutatorOverall);
  ::Sleep(2);
  statistics.EndMutatorPhase(ScanStatistics::kMutatorOverall);
  test::RecordingSink sink;
  statistics.Report(&sink);
  // The per-thread event is still sent even though a null name suppresses histograms.
  EXPECT_EQ(sink.mutator_phases.size(), 1u);
  EXPECT_TRUE(sink.histograms.empty());
  // 0 / 0 is passed on as it is.
  EXPECT_TRUE(std::isnan(sink.survival_rate));
}

}  // namespace
}  // namespace base::corvel
