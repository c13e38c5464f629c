/*
 * Inert hang-monitor hooks: deadline scopes do nothing, clearing does nothing, registration
 * returns an empty runner, and pool monitoring is reported as off.
 */
#include "base/threading/hang_monitor.h"

namespace base {

HangDeadlineScope::HangDeadlineScope(Duration /*timeout*/) {}

void HangMonitor::ClearThreadDeadline() {}

ScopedCallbackRunner HangMonitor::RegisterThread(ThreadType /*type*/) {
  return ScopedCallbackRunner();
}

bool HangMonitor::IsPoolMonitoringEnabled() { return false; }

}  // namespace base
