// The pool's unit of scheduling: a reference-counted queue of tasks sharing
// one set of traits, and the handles through which workers use it.

#ifndef BASE_TASK_THREAD_POOL_WORK_SOURCE_H_
#define BASE_TASK_THREAD_POOL_WORK_SOURCE_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_local_value_map.h"
#include "base/task/sequence_stamp.h"
#include "base/task/thread_pool/task_source_sort_key.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

class TaskRunner;
class TaskTracker;

// What a worker may do with a source it picked.
enum class RunStatus : int32_t {
  kDisallowed = 0,
  kAllowedNotSaturated = 1,
  // The worker may run one task; no other worker may join it.
  kAllowedSaturated = 2,
};

// An abstract task source. Operations that take a `Transaction*` run under
// the source's lock: a given transaction means the caller holds it already;
// null means the operation takes it briefly.
class WorkSource : public AtomicRefCounted<WorkSource> {
 public:
  // Index value of a source that is not in a queue.
  static constexpr size_t kNotQueued = static_cast<size_t>(-1);

  // Holds the source's lock from opening to closing.
  class Transaction {
   public:
    explicit Transaction(WorkSource* source);
    Transaction(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Releases the lock early.
    void Close();
    WorkSource* source() const { return source_; }

   private:
    WorkSource* source_;
    bool locked_;
  };

  // What a run needs of its source.
  struct RunEnvironment {
    SequenceStamp stamp;
    SequenceLocalValueMap* values = nullptr;
  };

  WorkSource(const TaskOptions& options, TaskRunner* task_runner, WorkSourceMode mode);

  virtual RunEnvironment GetRunEnvironment() = 0;
  // How many more workers may take tasks from the source now.
  virtual size_t FreeConcurrency() const = 0;
  virtual TaskSourceSortKey SortKeyOf() const = 0;
  virtual MonotonicTime DelayedOrderKey() const = 0;
  // Called when a worker has picked the source.
  virtual RunStatus BeforeRunTask() = 0;
  // Removes and returns the next task.
  virtual PendingTask TakeTask(Transaction* transaction) = 0;
  // Called after the run; true when the source must be queued again.
  virtual bool DidProcessTask(Transaction* transaction) = 0;
  // Decides into which queue the source goes back; true when a task is
  // ready now.
  virtual bool BeforeRequeue(MonotonicTime now, Transaction* transaction) = 0;
  // Empties the source; running the returned task (or destroying it)
  // destroys the removed tasks, outside the lock.
  virtual PendingTask Clear(Transaction* transaction) = 0;
  // The source moved from the delayed to the immediate queue.
  virtual void BecameReady() = 0;

  const TaskOptions& options() const { return options_; }
  TaskPriority priority() const { return priority_; }
  ShutdownBehavior shutdown_behavior() const { return options_.shutdown_behavior(); }
  WorkSourceMode mode() const { return mode_; }
  TaskRunner* task_runner() const { return task_runner_; }

  size_t immediate_queue_index() const { return immediate_queue_index_; }
  void set_immediate_queue_index(size_t index) { immediate_queue_index_ = index; }
  size_t delayed_queue_index() const { return delayed_queue_index_; }

 protected:
  friend class AtomicRefCounted<WorkSource>;
  virtual ~WorkSource();

  Lock& lock() { return lock_; }

 private:
  TaskOptions options_;
  TaskPriority priority_;
  Lock lock_;
  size_t immediate_queue_index_ = kNotQueued;
  size_t delayed_queue_index_ = kNotQueued;
  TaskRunner* task_runner_;
  WorkSourceMode mode_;
};

// Owns one reference to a source that a `TaskTracker` accepted; destroying a
// non-empty one retires the source with that tracker first.
class AdmittedSource {
 public:
  AdmittedSource() = default;
  AdmittedSource(RefPtr<WorkSource> source, TaskTracker* tracker);
  AdmittedSource(AdmittedSource&& other) noexcept;
  AdmittedSource& operator=(AdmittedSource&& other) noexcept;
  AdmittedSource(const AdmittedSource&) = delete;
  AdmittedSource& operator=(const AdmittedSource&) = delete;
  ~AdmittedSource();

  WorkSource* get() const { return source_.get(); }
  WorkSource* operator->() const { return source_.get(); }
  explicit operator bool() const { return static_cast<bool>(source_); }

  RunStatus BeforeRunTask();
  PendingTask TakeTask();
  bool DidProcessTask();
  bool BeforeRequeue(MonotonicTime now);
  PendingTask Clear();

 private:
  // Retires and releases the held source, leaving this empty.
  void Reset();

  RefPtr<WorkSource> source_;
  TaskTracker* tracker_ = nullptr;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORK_SOURCE_H_
