#include "base/allocator/corvel/trawlen/stats_collector.h"

#include <windows.h>

#include <string>

#include "base/allocator/corvel/trawlen/allocator_clock.h"
#include "base/allocator/corvel/trawlen/allocator_log.h"

namespace base::corvel {
namespace {

// Indexed by phase number, so index 3 names the overall run; mutator index 1 is the stack scan and
// scanner index 1 is the heap scan.
constexpr const char* kMutatorSuffixes[ScanStatistics::kNumPhases] = {
    ".Mutator.Clear", ".Mutator.ScanStack", ".Mutator.Scan", ".Mutator"};
constexpr const char* kScannerSuffixes[ScanStatistics::kNumPhases] = {
    ".Scanner.Clear", ".Scanner.Scan", ".Scanner.Sweep", ".Scanner"};

using InternalString = std::basic_string<char, std::char_traits<char>, InternalAllocator<char>>;

}  // namespace

// quarantine_size_at_start is the denominator of the survival rate that ReportSurvival computes.
ScanStatistics::ScanStatistics(const char* process_name, uint64_t quarantine_size_at_start)
    : process_name_(process_name), quarantine_size_at_start_(quarantine_size_at_start) {}

void ScanStatistics::Mark(PhaseTable& table, int phase, bool start) {
  // The time is read before the lock is taken, so waiting for the lock does not stretch the
  // recorded phase.
  const MonotonicTime now = AllocatorNow();
  TrawlenMutexGuard guard(table.mutex);
  // operator[] creates a zeroed entry the first time a thread marks any phase in this table.
  Phase& record = table.threads[::GetCurrentThreadId()].phases[phase];
  (start ? record.start : record.end) = now;
}

// Adds end minus start of phase 3 for every thread in both tables, taking each table's lock in
// turn.
Duration ScanStatistics::OverallTime() {
  Duration total;
  for (PhaseTable* table : {&mutator_, &scanner_}) {
    TrawlenMutexGuard guard(table->mutex);
    for (const auto& [id, entry] : table->threads) {
      total += entry.phases[kNumPhases - 1].end - entry.phases[kNumPhases - 1].start;
    }
  }
  return total;
}

void ScanStatistics::Report(ScanStatsSink* sink) {
  ReportPhases(mutator_, true, sink);
  ReportPhases(scanner_, false, sink);
  ReportSurvival(sink);
}

void ScanStatistics::ReportPhases(PhaseTable& table, bool mutator, ScanStatsSink* sink) {
  Duration totals[kNumPhases];
  {
    TrawlenMutexGuard guard(table.mutex);
    for (const auto& [id, entry] : table.threads) {
      for (int phase = 0; phase < kNumPhases; ++phase) {
        const Phase& record = entry.phases[phase];
        // Phases a thread never started are left out of both the sink events and the totals.
        if (record.start.is_null()) continue;
        if (sink) {
          if (mutator) {
            sink->OnMutatorPhase(phase, id, record.start, record.end);
          } else {
            sink->OnScannerPhase(phase, id, record.start, record.end);
          }
        }
        totals[phase] += record.end - record.start;
      }
    }
  }
  // The sink still receives per-thread phases without a process name, but histograms are only
  // named and sent when both are present.
  if (!process_name_ || !sink) return;
  const char* const* suffixes = mutator ? kMutatorSuffixes : kScannerSuffixes;
  for (int phase = 0; phase < kNumPhases; ++phase) {
    // A phase with a zero total gets no histogram. For example, only Sweep and overall histograms
    // appear when those are the only scanner phases recorded.
    if (totals[phase].is_zero()) continue;
    InternalString name("CV.Trawlen.");
    name += process_name_;
    name += suffixes[phase];
    sink->OnPhaseHistogram(name.c_str(), totals[phase]);
  }
}

void ScanStatistics::ReportSurvival(ScanStatsSink* sink) {
  const uint64_t survived = survived_bytes();
  // Example: 250 survived of 1000 at start gives 0.25. A start of zero divides by zero and passes
  // NaN or infinity on.
  const double rate =
      static_cast<double>(survived) / static_cast<double>(quarantine_size_at_start_);
  if (sink) {
    sink->OnSurvivedBytes(survived);
    sink->OnSurvivalRate(rate);
  }
  if (AllocatorVerbosity() > 1) {
    AllocatorLogMessage(__FILE__, kSurvivalLogLine, -2).stream()
        << "quarantine size: " << quarantine_size_at_start_ << " -> " << survived
        << ", swept bytes: " << swept_bytes_ << ", survival rate: " << rate;
  }
  if (discarded_bytes_ != 0 && AllocatorVerbosity() > 1) {
    AllocatorLogMessage(__FILE__, kDiscardedLogLine, -2).stream()
        << "discarded quarantine size: " << discarded_bytes_;
  }
}

}  // namespace base::corvel
