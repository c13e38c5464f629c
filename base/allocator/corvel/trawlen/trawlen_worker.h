// The "Trawlen" thread (`TrawlenWorker`): runs the cycles posted to it.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_WORKER_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_WORKER_H_

#include "base/allocator/corvel/trawlen/trawlen_lock.h"
#include "base/time/time.h"

namespace base::corvel {

class TrawlenScan;

class TrawlenWorker {
 public:
  // The worker, built (and its thread started) on first use.
  static TrawlenWorker& Get();

  TrawlenWorker(const TrawlenWorker&) = delete;
  TrawlenWorker& operator=(const TrawlenWorker&) = delete;

  // Hands `scan` (a reference is taken) to the thread, replacing a scan
  // still pending.
  void PostScan(TrawlenScan* scan);

 private:
  TrawlenWorker() = default;
  ~TrawlenWorker() = delete;

  void Run();

  TrawlenMutex mutex_;
  TrawlenConditionVariable condition_;
  TrawlenScan* pending_ = nullptr;
  Duration delay_;
};

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_TRAWLEN_WORKER_H_
