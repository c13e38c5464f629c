// Test helpers for work queues: a task queue stand-in and task factories.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_TEST_SUPPORT_H_
#define BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/functional/bind.h"
#include "base/location/code_location.h"
#include "base/memory/weak_handle.h"
#include "base/task/sequence_manager/queued_task.h"
#include "base/task/sequence_manager/task_deque.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "base/time/time.h"

namespace base::sequence_manager::test {

// Owns the two work queues and an incoming queue, as a task queue does.
class FakeTaskQueue : public WorkQueueOwner {
 public:
  FakeTaskQueue() = default;
  FakeTaskQueue(const FakeTaskQueue&) = delete;
  FakeTaskQueue& operator=(const FakeTaskQueue&) = delete;
  virtual ~FakeTaskQueue() = default;

  void DrainImmediateIncoming(TaskDeque& destination) override {
    ++drain_count;
    destination.Swap(incoming);
  }
  void TraceQueueSize() override { ++trace_count; }
  WorkQueue* immediate_work_queue() override { return &immediate; }
  WorkQueue* delayed_work_queue() override { return &delayed; }

  TaskDeque incoming;
  WorkQueue immediate{this, "immediate", WorkQueueType::kImmediateWorkQueue};
  WorkQueue delayed{this, "delayed", WorkQueueType::kDelayedWorkQueue};
  int drain_count = 0;
  int trace_count = 0;
};

// Counts the heaps' notifications per priority.
class RecordingHeapsListener : public QueueHeapsListener {
 public:
  void PrioritySetEmptied(size_t priority) override { emptied.push_back(priority); }
  void PrioritySetFilled(size_t priority) override { filled.push_back(priority); }

  std::vector<size_t> emptied;
  std::vector<size_t> filled;
};

// The receiver of cancellable tasks: invalidating it cancels them all.
class CancellationSource {
 public:
  void Run(const std::shared_ptr<int>&) {}
  // `tracker`, when given, lives as long as the closure.
  OnceClosure MakeClosure(std::shared_ptr<int> tracker = nullptr) {
    return BindOnce(&CancellationSource::Run, factory_.GetWeakHandle(), std::move(tracker));
  }
  void Cancel() { factory_.InvalidateWeakHandles(); }

 private:
  WeakHandleFactory<CancellationSource> factory_{this};
};

// An immediate task: its enqueue order is its sequence number. `tracker`, when
// given, is held by the callback so that a test can see it destroyed.
inline QueuedTask MakeTask(uint64_t enqueue_order,
                           std::shared_ptr<int> tracker = std::make_shared<int>(0)) {
  QueuedTask task;
  task.task = BindOnce([](const std::shared_ptr<int>&) {}, std::move(tracker));
  task.posted_from = FROM_HERE;
  task.sequence_num = static_cast<int32_t>(enqueue_order);
  task.enqueue_order = enqueue_order;
  return task;
}

// A delayed task made ready with `enqueue_order`.
inline QueuedTask MakeDelayedTask(uint64_t enqueue_order, int32_t sequence_num,
                                  MonotonicTime run_time) {
  QueuedTask task = MakeTask(enqueue_order);
  task.sequence_num = sequence_num;
  task.delayed_run_time = run_time;
  return task;
}

inline QueuedTask MakeCancellableTask(uint64_t enqueue_order, CancellationSource& source) {
  QueuedTask task = MakeTask(enqueue_order);
  task.task = source.MakeClosure();
  return task;
}

// Pushes one task through a batch pusher.
inline void PushTask(WorkQueue& work_queue, QueuedTask task) {
  WorkQueueBatchPusher pusher(&work_queue);
  pusher.Push(std::move(task));
}

inline MonotonicTime TimeAt(int64_t microseconds) {
  return MonotonicTime() + Duration::FromMicroseconds(microseconds);
}

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_WORK_QUEUE_TEST_SUPPORT_H_
