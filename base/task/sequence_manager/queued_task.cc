/*
 * Constructors for the queue's task record, plus its cancellation test and its ordering key.
 */
#include "base/task/sequence_manager/queued_task.h"

#include <utility>

namespace base::sequence_manager {

QueuedTask::QueuedTask() = default;

QueuedTask::QueuedTask(PendingTask&& task) : PendingTask(std::move(task)) {}

QueuedTask::QueuedTask(QueuedTask&& other) noexcept = default;

QueuedTask& QueuedTask::operator=(QueuedTask&& other) noexcept = default;

QueuedTask::~QueuedTask() = default;

// A null callback counts as not cancelled here.
bool QueuedTask::IsCancelled() const { return !task.is_null() && task.IsCancelled(); }

TaskOrderKey QueuedTask::GetOrderKey() const {
  // An undelayed task gets a null run time in its key.
  const MonotonicTime latest = delayed_run_time.is_null() ? MonotonicTime() : LatestRunTime();
  return TaskOrderKey{enqueue_order, latest, sequence_num};
}

}  // namespace base::sequence_manager
