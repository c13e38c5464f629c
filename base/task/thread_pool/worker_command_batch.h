// Work that a thread group decides under its lock and carries out once the
// lock is released: waking and starting workers, posting the periodic check,
// handing a source to another group and releasing source registrations.

#ifndef BASE_TASK_THREAD_POOL_WORKER_COMMAND_BATCH_H_
#define BASE_TASK_THREAD_POOL_WORKER_COMMAND_BATCH_H_

#include <optional>
#include <vector>

#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/work_source.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base {

class ThreadGroupImpl;

// Sources that leave a group's queue: one bound for another group, with its
// transaction still open, and registrations to release.
class ReEnqueueBatch {
 public:
  ReEnqueueBatch();
  ReEnqueueBatch(const ReEnqueueBatch&) = delete;
  ReEnqueueBatch& operator=(const ReEnqueueBatch&) = delete;
  ~ReEnqueueBatch();

  // At most one source per batch goes to another group.
  void SetPendingSource(AdmittedSource source, WorkSource::Transaction transaction,
                        ThreadGroupImpl* destination);
  void AddSourceToRelease(AdmittedSource source);

  // Pushes the pending source into its group, closes its transaction, then
  // releases the collected registrations. Call without any group lock.
  void Flush();

 private:
  AdmittedSource pending_source_;
  std::optional<WorkSource::Transaction> pending_transaction_;
  ThreadGroupImpl* destination_ = nullptr;
  std::vector<AdmittedSource> sources_to_release_;
};

class WorkerCommandBatch {
 public:
  explicit WorkerCommandBatch(ThreadGroupImpl* group);
  WorkerCommandBatch(const WorkerCommandBatch&) = delete;
  WorkerCommandBatch& operator=(const WorkerCommandBatch&) = delete;
  // Carries out what is left; the group lock must be released by then.
  ~WorkerCommandBatch();

  void ScheduleWakeUp(WorkerThread* worker);
  void ScheduleStart(WorkerThread* worker);
  void ScheduleAdjustMaxTasks() { must_schedule_adjust_max_tasks_ = true; }
  ReEnqueueBatch& re_enqueue() { return re_enqueue_; }

  bool HasWorkersToWakeOrStart() const { return !to_wake_.empty() || !to_start_.empty(); }
  // How many workers are listed to start.
  size_t StartCount() const { return to_start_.size(); }

  // Wakes and starts the listed workers and posts the periodic check when
  // marked; the re-enqueue part stays.
  void FlushWorkerCommands();
  // Everything.
  void Flush();

 private:
  GuardedPtr<ThreadGroupImpl> group_;
  std::vector<RefPtr<WorkerThread>> to_wake_;
  std::vector<RefPtr<WorkerThread>> to_start_;
  bool must_schedule_adjust_max_tasks_ = false;
  ReEnqueueBatch re_enqueue_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORKER_COMMAND_BATCH_H_
