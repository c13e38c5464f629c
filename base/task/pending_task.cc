/*
 * Implements PendingTask's constructors and its run-time window. Each bound widens the due time by
 * the leeway on one side only, chosen by the delay policy, and clamps at the clock's limits
 * instead of wrapping.
 */
#include "base/task/pending_task.h"

#include <utility>

namespace base {

PendingTask::PendingTask() = default;

PendingTask::PendingTask(const CodeLocation& posted_from, OnceClosure task,
                         MonotonicTime queue_time, MonotonicTime delayed_run_time, Duration leeway,
                         DelayMode delay_policy)
    : task(std::move(task)),
      posted_from(posted_from),
      queue_time(queue_time),
      delayed_run_time(delayed_run_time),
      leeway(leeway),
      delay_policy(delay_policy) {}

PendingTask::PendingTask(PendingTask&& other) noexcept = default;
PendingTask& PendingTask::operator=(PendingTask&& other) noexcept = default;
PendingTask::~PendingTask() = default;

MonotonicTime PendingTask::EarliestRunTime() const {
  // Any policy other than kEarlyLeeway, including kLateLeeway and unlisted values, leaves the
  // earliest bound at the due time.
  if (delay_policy != DelayMode::kEarlyLeeway) return delayed_run_time;
  return MonotonicTime::FromInternalValue(
      internal::SaturatedSub(delayed_run_time.ToInternalValue(), leeway.InMicroseconds()));
}

MonotonicTime PendingTask::LatestRunTime() const {
  // Any policy other than kLateLeeway leaves the latest bound at the due time.
  if (delay_policy != DelayMode::kLateLeeway) return delayed_run_time;
  return MonotonicTime::FromInternalValue(
      internal::SaturatedAdd(delayed_run_time.ToInternalValue(), leeway.InMicroseconds()));
}

}  // namespace base
