// A scanning root for tests: the only root switched to quarantine mode 2,
// with a sink that records what cycles report and a page guard that can
// hold the scanner at the start of its heap scan.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_TEST_SUPPORT_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_TEST_SUPPORT_H_

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/trawlen/quarantine_account.h"
#include "base/allocator/corvel/trawlen/stats_collector.h"
#include "base/allocator/corvel/trawlen/trawlen.h"
#include "base/allocator/corvel/trawlen/trawlen_state.h"
#include "base/metrics/histogram.h"
#include "base/test/wait_while_progressing.h"

namespace base::corvel::test {

class RecordingSink final : public ScanStatsSink {
 public:
  void OnMutatorPhase(int phase, uint32_t thread_id, MonotonicTime, MonotonicTime) override {
    std::lock_guard<std::mutex> guard(mutex_);
    mutator_phases.push_back({phase, thread_id});
  }
  void OnScannerPhase(int phase, uint32_t thread_id, MonotonicTime, MonotonicTime) override {
    std::lock_guard<std::mutex> guard(mutex_);
    scanner_phases.push_back({phase, thread_id});
  }
  void OnSurvivedBytes(uint64_t bytes) override { survived_bytes = bytes; }
  void OnSurvivalRate(double rate) override { survival_rate = rate; }
  void OnPhaseHistogram(const char* name, Duration total) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      histograms.push_back(name);
    }
    // The embedder's choice: the metrics histograms, by their full name.
    Histogram::GetOrCreateForTime(name, Duration::FromMicroseconds(1000),
                                  Duration::FromMicroseconds(3600000000), 50, 1)
        ->AddTimeMilliseconds(total);
  }

  void Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    mutator_phases.clear();
    scanner_phases.clear();
    histograms.clear();
    survived_bytes = ~uint64_t{0};
  }

  struct PhaseCall {
    int phase;
    uint32_t thread_id;
  };
  std::vector<PhaseCall> mutator_phases;
  std::vector<PhaseCall> scanner_phases;
  std::vector<std::string> histograms;
  std::atomic<uint64_t> survived_bytes{~uint64_t{0}};
  double survival_rate = -1;

 private:
  std::mutex mutex_;
};

// Holds the first heap scan of a cycle until `Release`, and lets every scan
// last at least a few milliseconds so that the phase times are not 0.
class HoldingPageGuard final : public ScanPageGuard {
 public:
  HoldingPageGuard() : release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  void BeforeScan(uintptr_t, size_t, uintptr_t) override {
    ::Sleep(3);
    // The releasing thread may reach the heap before the scanner does: held
    // itself, it could not release, and the cycle would end by the time-out.
    if (!hold_first_.load() || ::GetCurrentThreadId() == releaser_.load()) return;
    if (held_.exchange(true)) return;
    ::WaitForSingleObject(release_, 20000);
  }
  void Unprotect(uintptr_t, size_t) override {}
  bool IsEnabled() override { return false; }

  // Holds the next first heap scan on any thread but `releaser`.
  void HoldFirstScan(DWORD releaser) {
    ::ResetEvent(release_);
    held_.store(false);
    releaser_.store(releaser);
    hold_first_.store(true);
  }
  void StopHolding() { hold_first_.store(false); }
  void Release() { ::SetEvent(release_); }

 private:
  std::atomic<bool> hold_first_{false};
  std::atomic<bool> held_{false};
  std::atomic<DWORD> releaser_{0};
  HANDLE release_;
};

struct ScanningRootEnvironment {
  CorvelRoot root;
  RecordingSink sink;
  HoldingPageGuard guard;
};

// Sets up the scanner and its root once per process.
inline ScanningRootEnvironment& ScanningEnvironment() {
  static ScanningRootEnvironment* const environment = [] {
    auto* e = new ScanningRootEnvironment();
    TrawlenOptions options;
    options.joinable = true;
    options.scan_stacks = true;
    options.process_name = "test";
    options.page_guard = &e->guard;
    options.stats_sink = &e->sink;
    Trawlen::Initialize(options);
    RootOptions root_options;
    root_options.quarantine = 1;
    e->root.Init(root_options);
    Trawlen::EnableRoot(&e->root, /*scanned=*/true);
    return e;
  }();
  return *environment;
}

// Waits until `done` returns true; false once the test's processes (the
// scanner among them) stood still first.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  return base::test::WaitWhileTestRuns(done);
}

// Waits until no cycle runs; false once the scanner stood still first.
inline bool WaitForIdleScanner() {
  return WaitUntil([] { return QuarantineAccount::Get().scan_state.load() == kScanIdle; });
}

}  // namespace base::corvel::test

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_TEST_SUPPORT_H_
