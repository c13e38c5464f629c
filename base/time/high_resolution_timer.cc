/*
 * Backs ActivateHighResolutionTimer with one process-wide request counter that forwards period
 * changes to timeBeginPeriod and timeEndPeriod.
 */
#include "base/time/high_resolution_timer.h"

#include <windows.h>

#include <mmsystem.h>

#include "base/synchronization/lock.h"

namespace base {

namespace {

constinit Lock g_timer_lock;
constinit internal::TimerPeriodRequests g_timer_requests;

}  // namespace

bool ActivateHighResolutionTimer(bool activating) {
  // Update has no synchronization of its own, so every call holds this lock.
  LockScope scope(g_timer_lock);
  g_timer_requests.Update(
      activating, [](uint32_t period_ms) { ::timeBeginPeriod(period_ms); },
      [](uint32_t period_ms) { ::timeEndPeriod(period_ms); });
  return true;
}

}  // namespace base
