// Hooks through which threads tell a hang monitor how long their current
// unit of work may take.
//
// No hang monitor exists in this library and nothing enables one, so every
// hook is inert: deadline scopes take no effect, there is no deadline to
// clear, and registering a thread yields nothing to undo. The thread
// controller and the thread pool's workers call them all the same, so that a
// host's monitor could be added without touching the callers.

#ifndef BASE_THREADING_HANG_MONITOR_H_
#define BASE_THREADING_HANG_MONITOR_H_

#include "base/functional/scoped_callback_runner.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

// Gives the calling thread `timeout` for the work done while the scope
// lives.
class HangDeadlineScope {
 public:
  explicit HangDeadlineScope(Duration timeout);
  ~HangDeadlineScope() = default;

  HangDeadlineScope(const HangDeadlineScope&) = delete;
  HangDeadlineScope& operator=(const HangDeadlineScope&) = delete;

  // Whether a deadline was set; never, while monitoring is disabled.
  bool took_effect() const { return took_effect_; }

 private:
  bool took_effect_ = false;
};

class HangMonitor {
 public:
  HangMonitor() = delete;

  // Drops the calling thread's deadline; the thread has none.
  static void ClearThreadDeadline();
  // Starts monitoring the calling thread until the result is destroyed;
  // without a monitor the result is empty.
  static ScopedCallbackRunner RegisterThread(ThreadType type);
  // Whether the thread pool's workers are monitored: false.
  static bool IsPoolMonitoringEnabled();
};

}  // namespace base

#endif  // BASE_THREADING_HANG_MONITOR_H_
