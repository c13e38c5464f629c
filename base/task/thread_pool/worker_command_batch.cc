/*
 * Carries out, once a group's lock is released, the commands collected under it.
 * WorkerCommandBatch wakes the listed workers, then starts the new ones, then posts the periodic
 * check if marked, and only then flushes its ReEnqueueBatch. That batch pushes its one pending
 * source into the destination group and then releases the collected registrations. Both classes
 * flush from their destructors, so a batch left on the stack completes on scope exit.
 */
#include "base/task/thread_pool/worker_command_batch.h"

#include <utility>

#include "base/check.h"
#include "base/task/thread_pool/thread_group_impl.h"

namespace base {

ReEnqueueBatch::ReEnqueueBatch() = default;

ReEnqueueBatch::~ReEnqueueBatch() { Flush(); }

void ReEnqueueBatch::SetPendingSource(AdmittedSource source, WorkSource::Transaction transaction,
                                      ThreadGroupImpl* destination) {
  // A second pending source would replace the first while the first one's transaction is still
  // open.
  CHECK(!pending_source_);
  pending_source_ = std::move(source);
  pending_transaction_.emplace(std::move(transaction));
  destination_ = destination;
}

void ReEnqueueBatch::AddSourceToRelease(AdmittedSource source) {
  sources_to_release_.push_back(std::move(source));
}

void ReEnqueueBatch::Flush() {
  if (pending_source_) {
    ThreadGroupImpl* const destination = std::exchange(destination_, nullptr);
    destination->PushSourceAndWakeUpWorkers(std::move(*pending_transaction_),
                                            std::move(pending_source_));
    pending_transaction_.reset();
  }
  // Releasing may retire the last source and run flush callbacks.
  std::vector<AdmittedSource> sources = std::move(sources_to_release_);
  // A moved-from vector is valid but not known to be empty, so it is cleared explicitly.
  sources_to_release_.clear();
  sources.clear();
}

WorkerCommandBatch::WorkerCommandBatch(ThreadGroupImpl* group) : group_(group) {}

WorkerCommandBatch::~WorkerCommandBatch() { Flush(); }

void WorkerCommandBatch::ScheduleWakeUp(WorkerThread* worker) { to_wake_.emplace_back(worker); }

void WorkerCommandBatch::ScheduleStart(WorkerThread* worker) { to_start_.emplace_back(worker); }

void WorkerCommandBatch::FlushWorkerCommands() {
  std::vector<RefPtr<WorkerThread>> to_wake = std::move(to_wake_);
  to_wake_.clear();
  for (const RefPtr<WorkerThread>& worker : to_wake) worker->WakeUp();

  std::vector<RefPtr<WorkerThread>> to_start = std::move(to_start_);
  to_start_.clear();
  for (const RefPtr<WorkerThread>& worker : to_start) {
    worker->Start(group_->service_task_runner_, group_->worker_observer_);
  }

  if (must_schedule_adjust_max_tasks_) {
    // Cleared before posting, so flushing the same batch again posts the check no more than once.
    must_schedule_adjust_max_tasks_ = false;
    group_->ScheduleAdjustMaxTasks();
  }
}

void WorkerCommandBatch::Flush() {
  FlushWorkerCommands();
  re_enqueue_.Flush();
}

}  // namespace base
