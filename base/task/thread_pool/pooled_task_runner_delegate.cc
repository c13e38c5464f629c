/*
 * Keeps the process-wide pointer to the active pool delegate and the counter that numbers every
 * pooled task. Runners call `MatchesCurrentDelegate` before each post. A delegate's destructor
 * clears the pointer only while it still names that delegate, so a runner that outlives its pool
 * sees no active delegate rather than a dangling one. The `PooledTask` constructors turn a delay
 * or a run time into a `PendingTask` and give it the next number.
 */
#include "base/task/thread_pool/pooled_task_runner_delegate.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/logging/log_message.h"
#include "base/logging/log_settings.h"

namespace base {

namespace {

// Null while no pool is active; only `SetActiveDelegate` and the destructor write it.
constinit std::atomic<PooledTaskRunnerDelegate*> g_active_delegate{nullptr};
// Relaxed ordering is enough here, because only the numbers' uniqueness and order matter, not
// their ordering against other memory.
constinit std::atomic<int32_t> g_next_pooled_task_number{0};

// Where the stale-delegate error says it comes from.
constexpr char kStaleDelegateLogFile[] = "pooled_task_runner_delegate";
// Fixed values reported as the origin of the error, not this file's position; the delegate tests
// expect exactly this name and 45.
constexpr int kStaleDelegateLogLine = 45;

void LogStaleDelegate() {
  // Skips building the message when errors are filtered out.
  if (!LogMessageWanted(kLogError)) return;
  LogMessage(kStaleDelegateLogFile, kStaleDelegateLogLine, kLogError).stream()
      << "Stale pooled_task_runner_delegate_ - task not posted. This is\n"
         "almost certainly caused by a previous test leaving a stale task\n"
         "runner in a global object, and a subsequent test triggering the\n"
         " global object to post a task to the stale task runner.\n";
}

}  // namespace

// A zero delay gives a null run time (immediate); otherwise the run time is queue time plus delay.
// For example, 100 s plus 5 ms gives 100.005 s, and `Duration::Max()` gives `MonotonicTime::Max()`
// rather than wrapping. The policy is always late leeway.
PooledTask::PooledTask(const CodeLocation& posted_from, OnceClosure task, MonotonicTime queue_time,
                       Duration delay, Duration leeway)
    : PendingTask(posted_from, std::move(task), queue_time,
                  delay.is_zero() ? MonotonicTime() : queue_time + delay, leeway,
                  DelayMode::kLateLeeway) {
  sequence_num = g_next_pooled_task_number.fetch_add(1, std::memory_order_relaxed);
}

PooledTask::PooledTask(const CodeLocation& posted_from, OnceClosure task, MonotonicTime queue_time,
                       MonotonicTime delayed_run_time, Duration leeway, DelayMode delay_policy)
    : PendingTask(posted_from, std::move(task), queue_time, delayed_run_time, leeway,
                  delay_policy) {
  sequence_num = g_next_pooled_task_number.fetch_add(1, std::memory_order_relaxed);
}

PooledTaskRunnerDelegate::~PooledTaskRunnerDelegate() {
  // A runner that outlives this delegate must find it stale, not active.
  PooledTaskRunnerDelegate* expected = this;
  // Compare-and-swap, so destroying a delegate that is not active leaves the active one in place.
  g_active_delegate.compare_exchange_strong(expected, nullptr);
}

bool PooledTaskRunnerDelegate::MatchesCurrentDelegate(const PooledTaskRunnerDelegate* delegate) {
  const PooledTaskRunnerDelegate* const active = g_active_delegate.load();
  // A null argument never matches, even while none is active.
  if (active == delegate && active != nullptr) return true;
  // The error is logged only when some other delegate is active; with none active, the failure is
  // silent.
  if (active != nullptr) LogStaleDelegate();
  return false;
}

void PooledTaskRunnerDelegate::SetActiveDelegate(PooledTaskRunnerDelegate* delegate) {
  // A plain store that replaces whatever delegate was active, with no check.
  g_active_delegate.store(delegate);
}

}  // namespace base
