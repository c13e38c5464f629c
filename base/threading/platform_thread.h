// Static operations over Windows threads.

#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <windows.h>

#include <cstdint>

#include "base/time/time.h"

namespace base {

class PlatformThread {
 public:
  PlatformThread() = delete;

  // GetCurrentThreadId.
  static uint32_t CurrentId();
  // The same, stored into `id`.
  static void CurrentThreadId(uint32_t* id);
  // The current-thread pseudo handle (GetCurrentThread).
  static HANDLE CurrentHandle();

  // Sleeps at least `duration`, waking early only to sleep again: zero or a
  // negative duration returns at once, an infinite one never returns.
  static void Sleep(Duration duration);
};

// Gives up the rest of the calling thread's time slice.
void YieldThread();

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
