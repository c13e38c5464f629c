// The scanner's process-wide object (`TrawlenState`): the current cycle,
// the roots it scans with their super pages, the stack-top registry and the
// settings the embedder chooses. Built on first use, never destroyed.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_STATE_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_STATE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/allocator/corvel/corvel_root.h"
#include "base/allocator/corvel/trawlen/internal_root.h"
#include "base/allocator/corvel/trawlen/trawlen_lock.h"

namespace base::corvel {

class ScanStatsSink;
class TrawlenScan;

// Optional write protection of the pages being scanned.
class ScanPageGuard {
 public:
  virtual ~ScanPageGuard() = default;
  // Before the range [start, start + length) is scanned; `length` is
  // rounded up to 4 KiB.
  virtual void BeforeScan(uintptr_t start, size_t length, uintptr_t start_again) = 0;
  // Lifts the protection of a range.
  virtual void Unprotect(uintptr_t start, size_t length) = 0;
  virtual bool IsEnabled() = 0;
};

// Vector width of the heap scan.
inline constexpr uint8_t kSimdNone = 0;
inline constexpr uint8_t kSimdSse41 = 1;
inline constexpr uint8_t kSimdAvx2 = 2;

class TrawlenState {
 public:
  using SuperPages = InternalVector<uintptr_t>;
  using RootMap = InternalMap<CorvelRoot*, SuperPages>;

  static TrawlenState& Instance();

  TrawlenState(const TrawlenState&) = delete;
  TrawlenState& operator=(const TrawlenState&) = delete;

  // The current cycle with a reference taken, or null.
  TrawlenScan* AcquireCurrentScan();
  void SetCurrentScan(TrawlenScan* scan);
  void ClearCurrentScan() { SetCurrentScan(nullptr); }

  // Registers a root in quarantine mode 2 as scanned or unscanned.
  void AddRoot(CorvelRoot* root, bool scanned);
  void AddSuperPage(CorvelRoot* root, uintptr_t super_page);
  uint64_t CommittedBytesOfRegisteredRoots();

  TrawlenMutex& roots_mutex() { return roots_mutex_; }
  RootMap& scanned_roots() { return scanned_roots_; }
  RootMap& unscanned_roots() { return unscanned_roots_; }

  // Stack-top registry.
  void AddThread(uint32_t thread_id, uintptr_t stack_top);
  void RemoveThread(uint32_t thread_id);
  uintptr_t GetStackTop(uint32_t thread_id);
  size_t ThreadCount();

  // Settings chosen by the embedder before the first scanned super page.
  std::atomic<uint8_t> scan_stacks{0};
  std::atomic<uint8_t> mark_nothing{0};
  const char* process_name = nullptr;
  uint8_t simd_mode = kSimdNone;
  ScanPageGuard* page_guard = nullptr;
  ScanStatsSink* stats_sink = nullptr;

 private:
  TrawlenState();
  ~TrawlenState() = delete;

  TrawlenScan* current_scan_ = nullptr;
  TrawlenMutex scan_mutex_;
  RootMap scanned_roots_;
  RootMap unscanned_roots_;
  TrawlenMutex roots_mutex_;
  InternalMap<uint32_t, uintptr_t> stack_tops_;
  TrawlenMutex stack_tops_mutex_;
};

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_STATE_H_
