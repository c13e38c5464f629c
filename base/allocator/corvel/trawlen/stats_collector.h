// The statistics of one scan cycle (`ScanStatistics`): when each thread
// ran each phase, and how many quarantined bytes survived or were swept.
// Reported once, when the cycle finishes, to the embedder's sink.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_STATS_COLLECTOR_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_STATS_COLLECTOR_H_

#include <atomic>
#include <cstdint>

#include "base/allocator/corvel/trawlen/internal_root.h"
#include "base/allocator/corvel/trawlen/trawlen_lock.h"
#include "base/time/time.h"

namespace base::corvel {

// Where a cycle's figures go; supplied by the embedding code.
class ScanStatsSink {
 public:
  virtual void OnMutatorPhase(int phase, uint32_t thread_id, MonotonicTime start,
                              MonotonicTime end) = 0;
  virtual void OnScannerPhase(int phase, uint32_t thread_id, MonotonicTime start,
                              MonotonicTime end) = 0;
  virtual void OnSurvivedBytes(uint64_t bytes) = 0;
  virtual void OnSurvivalRate(double rate) = 0;
  // `name` is "CV.Trawlen.<process name><phase suffix>".
  virtual void OnPhaseHistogram(const char* name, Duration total) = 0;

 protected:
  ~ScanStatsSink() = default;
};

class ScanStatistics {
 public:
  // Mutator phases.
  static constexpr int kMutatorClear = 0;
  static constexpr int kMutatorScanStack = 1;
  static constexpr int kMutatorScan = 2;
  static constexpr int kMutatorOverall = 3;
  // Scanner phases.
  static constexpr int kScannerClear = 0;
  static constexpr int kScannerScan = 1;
  static constexpr int kScannerSweep = 2;
  static constexpr int kScannerOverall = 3;
  static constexpr int kNumPhases = 4;

  // Where the survival log lines say they come from.
  static constexpr int kSurvivalLogLine = 89;
  static constexpr int kDiscardedLogLine = 94;

  ScanStatistics(const char* process_name, uint64_t quarantine_size_at_start);
  ScanStatistics(const ScanStatistics&) = delete;
  ScanStatistics& operator=(const ScanStatistics&) = delete;
  ~ScanStatistics() = default;

  // Record the allocator clock as the calling thread's start or end of
  // `phase` (0 to 3).
  void StartMutatorPhase(int phase) { Mark(mutator_, phase, true); }
  void EndMutatorPhase(int phase) { Mark(mutator_, phase, false); }
  void StartScannerPhase(int phase) { Mark(scanner_, phase, true); }
  void EndScannerPhase(int phase) { Mark(scanner_, phase, false); }

  // The whole runs (phase 3) of every mutator and scanner thread, summed.
  Duration OverallTime();

  // Mutator phases, scanner phases, then survival, to `sink`; also writes
  // the survival figures to the allocator log at verbose level 2.
  void Report(ScanStatsSink* sink);

  void AddSurvivedBytes(uint64_t bytes) { survived_bytes_.fetch_add(bytes); }
  void AddSweptBytes(uint64_t bytes) { swept_bytes_ += bytes; }
  uint64_t survived_bytes() const { return survived_bytes_.load(); }
  uint64_t swept_bytes() const { return swept_bytes_; }
  uint64_t quarantine_size_at_start() const { return quarantine_size_at_start_; }

 private:
  struct Phase {
    MonotonicTime start;
    MonotonicTime end;
  };
  struct ThreadPhases {
    Phase phases[kNumPhases];
  };
  struct PhaseTable {
    TrawlenMutex mutex;
    InternalMap<uint32_t, ThreadPhases> threads;
  };

  void Mark(PhaseTable& table, int phase, bool start);
  void ReportPhases(PhaseTable& table, bool mutator, ScanStatsSink* sink);
  void ReportSurvival(ScanStatsSink* sink);

  PhaseTable mutator_;
  PhaseTable scanner_;
  std::atomic<uint64_t> survived_bytes_{0};
  uint64_t swept_bytes_ = 0;
  uint64_t discarded_bytes_ = 0;
  const char* process_name_;
  uint64_t quarantine_size_at_start_;
};

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_STATS_COLLECTOR_H_
