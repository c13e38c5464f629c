#include "base/threading/platform_thread.h"

#include "base/synchronization/wait_timeout.h"

namespace base {

uint32_t PlatformThread::CurrentId() { return ::GetCurrentThreadId(); }

void PlatformThread::CurrentThreadId(uint32_t* id) { *id = ::GetCurrentThreadId(); }

HANDLE PlatformThread::CurrentHandle() { return ::GetCurrentThread(); }

void PlatformThread::Sleep(Duration duration) {
  MonotonicTime now = MonotonicTime::Now();
  const MonotonicTime end = now + duration;
  // Sleep(INFINITE) never returns, so every piece of a finite sleep stays
  // below it; an infinite sleep just never reaches its end.
  for (; now < end; now = MonotonicTime::Now()) {
    ::Sleep(FiniteWaitMilliseconds(end - now));
  }
}

void YieldThread() { ::Sleep(0); }

}  // namespace base
