// The task source of the pool's sequenced and parallel runners: an
// immediate ring of tasks and a heap of delayed ones, run one at a time.

#ifndef BASE_TASK_THREAD_POOL_SEQUENCE_H_
#define BASE_TASK_THREAD_POOL_SEQUENCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/task/pending_task.h"
#include "base/task/sequence_local_value_map.h"
#include "base/task/sequence_stamp.h"
#include "base/task/thread_pool/work_source.h"

namespace base {

class Sequence : public WorkSource {
 public:
  // Where the sequence stands.
  enum class Placement : int32_t {
    kNotQueued = 0,
    kImmediateQueue = 1,
    kDelayedQueue = 2,
    kRunning = 3,
  };

  Sequence(const TaskOptions& options, TaskRunner* task_runner, WorkSourceMode mode);

  // Appends an immediate task. The first task of an empty sequence takes a
  // reference on the feeding runner. Returns true when the sequence was
  // empty and not queued, so the caller must queue it.
  bool PushImmediateTask(PendingTask task, Transaction* transaction);
  // Adds a task with a run time to the delayed heap; same return value.
  bool PushDelayedTask(PendingTask task, Transaction* transaction);

  RunEnvironment GetRunEnvironment() override;
  size_t FreeConcurrency() const override { return 1; }
  TaskSourceSortKey SortKeyOf() const override;
  MonotonicTime DelayedOrderKey() const override { return ready_time_; }
  RunStatus BeforeRunTask() override;
  PendingTask TakeTask(Transaction* transaction) override;
  bool DidProcessTask(Transaction* transaction) override;
  bool BeforeRequeue(MonotonicTime now, Transaction* transaction) override;
  PendingTask Clear(Transaction* transaction) override;
  void BecameReady() override { placement_ = Placement::kImmediateQueue; }

  SequenceStamp stamp() const { return stamp_; }
  Placement placement() const { return placement_; }
  // Slots of the immediate ring, one always free.
  size_t ring_slot_count() const { return slot_count_; }
  size_t immediate_size() const;
  size_t delayed_size() const { return delayed_.size(); }

 private:
  ~Sequence() override;

  bool IsEmpty() const { return begin_ == end_ && delayed_.empty(); }
  // Takes a reference on the feeding runner unless one is held.
  void HoldRunner();
  void ReleaseRunner();
  PendingTask PopFront();
  PendingTask PopDelayedTop();
  void ShrinkRingIfSparse();
  void ReallocateRing(size_t slot_count);
  void UpdateReadyTime();

  const SequenceStamp stamp_;
  std::unique_ptr<PendingTask[]> slots_;
  size_t slot_count_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<PendingTask> delayed_;
  MonotonicTime ready_time_;
  SequenceLocalValueMap values_;
  Placement placement_ = Placement::kNotQueued;
  bool holds_runner_ = false;
};

namespace internal {

// True when delayed task `a` runs after `b`: later latest run time, ties by
// the larger sequence number.
bool DelayedTaskSortsAfter(const PendingTask& a, const PendingTask& b);

}  // namespace internal

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_SEQUENCE_H_
