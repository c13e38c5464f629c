/*
 * Runs one lazily built background thread that performs trawlen scans. `PostScan` publishes a
 * reference-counted scan under the mutex and signals the condition. `Run` takes the scan, runs it
 * and drops its reference. When `delay_` is non-zero, `Run` waits at most that long and then asks
 * the quarantine schedule whether to start a scan of its own. `pending_` holds at most one scan,
 * and `delay_` is cleared each time the thread takes work.
 */
#include "base/allocator/corvel/trawlen/trawlen_worker.h"

#include <windows.h>

#include <new>

#include "base/allocator/corvel/trawlen/quarantine_account.h"
#include "base/allocator/corvel/trawlen/trawlen.h"
#include "base/allocator/corvel/trawlen/trawlen_scan.h"
#include "base/immediate_crash.h"

namespace base::corvel {
namespace {

// Truncates to whole milliseconds, so 2500 µs waits 2 ms, and anything at or below 0 waits 0. The
// clamp to INFINITE - 1 keeps a huge delay from turning into an endless wait.
DWORD ToWaitMilliseconds(Duration delay) {
  const int64_t ms = delay.InMicroseconds() / 1000;
  if (ms <= 0) return 0;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

TrawlenWorker& TrawlenWorker::Get() {
  // The worker lives in raw static storage and its destructor is deleted, so it is never torn down
  // and stays usable by the thread at process exit.
  alignas(TrawlenWorker) static unsigned char storage[sizeof(TrawlenWorker)];
  static TrawlenWorker* const worker = [] {
    TrawlenWorker* w = new (storage) TrawlenWorker();
    const HANDLE thread = ::CreateThread(
        nullptr, 0,
        [](void* self) -> DWORD {
          static_cast<TrawlenWorker*>(self)->Run();
          return 0;
        },
        w, 0, nullptr);
    // Without its thread the scanner could never finish a cycle.
    if (!thread) ImmediateCrash();
    ::CloseHandle(thread);
    // Closing the handle leaves the thread running; nothing ever joins it.
    return w;
  }();
  return *worker;
}

void TrawlenWorker::PostScan(TrawlenScan* scan) {
  // The reference is taken before publishing, so the scan stays alive while the worker holds it; a
  // replaced scan is released after the lock is dropped.
  scan->AddRef();
  TrawlenScan* replaced;
  {
    TrawlenMutexGuard guard(mutex_);
    replaced = pending_;
    pending_ = scan;
    delay_ = Duration();
  }
  condition_.Signal();
  if (replaced) replaced->Release();
}

void TrawlenWorker::Run() {
  AllocatorThreadNameHook("Trawlen");
  for (;;) {
    TrawlenScan* scan = nullptr;
    {
      TrawlenMutexGuard guard(mutex_);
      bool start_own = false;
      while (!pending_ && !start_own) {
        if (delay_.is_zero()) {
          condition_.Wait(mutex_);
          continue;
        }
        // A true result or a newly pending scan loops back to the outer check. Otherwise the wait
        // timed out, and the schedule supplies the next delay, where zero means start a scan now.
        if (condition_.Wait(mutex_, ToWaitMilliseconds(delay_)) || pending_) continue;
        delay_ = QuarantineAccount::Get().schedule.load()->NextScanDelay();
        start_own = delay_.is_zero();
      }
      scan = pending_;
      pending_ = nullptr;
      delay_ = Duration();
    }
    if (scan) {
      scan->RunOnScanner();
      scan->Release();
    } else {
      // Reached only when the schedule's delay ran out with nothing posted.
      Trawlen::StartScan(kScanOnScannerThread);
    }
  }
}

}  // namespace base::corvel
