// One scan cycle (`TrawlenScan`): clears the quarantined slots, marks those
// that words of the heap or of joining threads' stacks point into, and
// sweeps the rest back to their spans.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_SCAN_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_SCAN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/trawlen/internal_root.h"
#include "base/allocator/corvel/trawlen/quarantine_account.h"
#include "base/allocator/corvel/trawlen/stats_collector.h"
#include "base/allocator/corvel/trawlen/trawlen_lock.h"

namespace base::corvel {

// The super pages a cycle works on, taken when it is created. Threads share
// each list through the plain `taken` and `done` bytes; doing an entry twice
// is harmless.
struct SuperPageList {
  struct Entry {
    uintptr_t super_page;
    uint8_t taken;
    uint8_t done;
  };
  struct List {
    InternalVector<Entry> entries;
    std::atomic<uint8_t> all_done{0};
  };

  // Snapshot of the registered roots (takes the roots mutex).
  void Build();

  List clear;
  List scan;
  List unguard;
  List sweep;
};

class TrawlenScan {
 public:
  TrawlenScan(uint64_t epoch, const char* process_name, uint64_t quarantine_size_at_start,
              bool mark_nothing, QuarantineAccount* account);
  TrawlenScan(const TrawlenScan&) = delete;
  TrawlenScan& operator=(const TrawlenScan&) = delete;

  void AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Destroys the cycle with its last reference.
  void Release();

  // The scanner thread's part: every phase, then the sweep and the report.
  void RunOnScanner();
  // A joining mutator's part: clear, own stack, heap; no sweep.
  void RunOnMutator();

  // The bytes a marked word keeps alive (the slot size), or 0.
  size_t MarkIfQuarantined(uintptr_t word);
  // Marks through every candidate word of [first, last); returns the bytes
  // marked.
  size_t ScanRange(const uintptr_t* first, const uintptr_t* last);
  // Called by the stack trampoline with the stack pointer after the
  // callee-saved registers were pushed: scans up to `stack_top`.
  void ScanStackFrom(uintptr_t stack_top, uintptr_t stack_pointer);

  uint64_t epoch() const { return epoch_; }
  SuperPageList& super_pages() { return super_pages_; }
  ScanStatistics& statistics() { return statistics_; }

 private:
  ~TrawlenScan() = default;
  friend void InternalDelete<TrawlenScan>(TrawlenScan*);

  template <typename Function>
  void ForEachShared(SuperPageList::List& list, Function process);

  void ClearQuarantine();
  void ClearSuperPage(uintptr_t super_page);
  void ScanHeap();
  size_t ScanSuperPage(uintptr_t super_page);
  void ScanOwnStack();
  void UnguardHeap();
  void LeaveWork();
  void WaitForMutators();
  void Sweep();
  void Finish();

  std::atomic<int32_t> ref_count_{1};
  uint64_t epoch_;
  SuperPageList super_pages_;
  ScanStatistics statistics_;
  TrawlenMutex mutex_;
  TrawlenConditionVariable condition_;
  int64_t participants_ = 0;
  bool mark_nothing_;
  QuarantineAccount* account_;
};

// Pushes the callee-saved registers (and a marker) onto the stack and calls
// `callback` (stack, state, stack pointer), so that pointers held only in
// registers lie in the scanned part of the stack.
extern "C" void ScanStackTrampoline(void* stack, void* state,
                                    void (*callback)(void* stack, void* state,
                                                     uintptr_t stack_pointer));

// A uniform integer in [0, n) from the allocator's random bytes.
uint64_t AllocatorRandomIndex(uint64_t n);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_SCAN_H_
