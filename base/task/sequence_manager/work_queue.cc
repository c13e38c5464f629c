#include "base/task/sequence_manager/work_queue.h"

#include <utility>

#include "base/check.h"
#include "base/feature_list/feature_list.h"
#include "base/feature_list/field_trial_params.h"
#include "base/feature_list/foundation_features.h"
#include "base/task/sequence_manager/inline_task_buffer.h"
#include "base/task/sequence_manager/task_queue_description.h"
#include "base/task/sequence_manager/work_queue_sets.h"

namespace base::sequence_manager {

namespace {

constexpr size_t kDefaultDropStackCapacity = 8;

// A front task without a callback is as good as cancelled: it cannot run.
bool IsDroppable(const QueuedTask& task) { return task.task.is_null() || task.IsCancelled(); }

// Moves the cancelled front tasks of `tasks` into a buffer with room for `N`
// on the stack; `after_removal` runs while they are still alive, so that the
// queue and its heap are consistent before any task's destructor runs.
template <size_t N, typename AfterRemoval>
bool DropCancelledFrontWithBuffer(TaskDeque& tasks, AfterRemoval&& after_removal) {
  InlineTaskBuffer<N> removed;
  while (!tasks.empty() && IsDroppable(tasks.Front())) {
    removed.Append(std::move(tasks.Front()));
    tasks.PopFront();
  }
  if (removed.empty()) return false;
  after_removal();
  removed.Clear();
  return true;
}

}  // namespace

namespace internal {

size_t ComputeDropStackCapacity() {
  if (!base::internal::g_use_different_work_queue_capacities.load(std::memory_order_relaxed)) {
    return kDefaultDropStackCapacity;
  }
  const int capacity = GetFeatureParamAsInt(kDifferentWorkQueueCapacities, kStackCapacityParam,
                                            static_cast<int>(kDefaultDropStackCapacity));
  switch (capacity) {
    case 4:
    case 16:
    case 24:
      return static_cast<size_t>(capacity);
    default:
      return kDefaultDropStackCapacity;
  }
}

size_t DropStackCapacity() {
  static const size_t capacity = ComputeDropStackCapacity();
  return capacity;
}

}  // namespace internal

WorkQueue::WorkQueue(WorkQueueOwner* task_queue, const char* name, WorkQueueType type)
    : task_queue_(task_queue), name_(name), type_(type) {}

WorkQueue::~WorkQueue() {
  // A queue destroyed while still in a heap (a task queue deleted without
  // leaving the selector first) would leave a dangling entry behind.
  if (heaps_ != nullptr && InHeap()) heaps_->RemoveQueue(this);
  heaps_ = nullptr;
  task_queue_ = nullptr;
}

const QueuedTask* WorkQueue::FrontTask() const {
  if (tasks_.empty()) return nullptr;
  return &tasks_.Front();
}

std::optional<TaskOrderKey> WorkQueue::FrontTaskOrder() const {
  if (tasks_.empty()) return std::nullopt;
  return tasks_.Front().GetOrderKey();
}

void WorkQueue::ReinsertNonNestableTask(QueuedTask task) {
  const bool was_empty = tasks_.empty();
  tasks_.PushFront(std::move(task));
  if (heaps_ == nullptr) return;
  if (was_empty) {
    heaps_->FirstTaskPushed(this);
  } else {
    heaps_->FrontTaskChanged(this);
  }
}

void WorkQueue::DrainImmediateIncoming() {
  CHECK(tasks_.empty());
  task_queue_->DrainImmediateIncoming(tasks_);
  if (!tasks_.empty() && heaps_ != nullptr) heaps_->FirstTaskPushed(this);
}

void WorkQueue::RefillAndShrinkAfterEmptied() {
  // The heaps are not told: the caller updates this queue's entry next.
  if (type_ == WorkQueueType::kImmediateWorkQueue) task_queue_->DrainImmediateIncoming(tasks_);
  tasks_.ShrinkIfIdle();
}

QueuedTask WorkQueue::PopFromWorkQueue() {
  CHECK(!tasks_.empty());
  QueuedTask task = std::move(tasks_.Front());
  tasks_.PopFront();
  if (tasks_.empty()) RefillAndShrinkAfterEmptied();
  if (heaps_ != nullptr) heaps_->AfterFrontPopped(this);
  task_queue_->TraceQueueSize();
  return task;
}

bool WorkQueue::DropCancelledFront() {
  if (heaps_ == nullptr) return false;
  auto after_removal = [this] {
    if (tasks_.empty()) RefillAndShrinkAfterEmptied();
    if (InHeap()) heaps_->FrontTaskChanged(this);
    task_queue_->TraceQueueSize();
  };
  switch (internal::DropStackCapacity()) {
    case 4:
      return DropCancelledFrontWithBuffer<4>(tasks_, after_removal);
    case 16:
      return DropCancelledFrontWithBuffer<16>(tasks_, after_removal);
    case 24:
      return DropCancelledFrontWithBuffer<24>(tasks_, after_removal);
    default:
      return DropCancelledFrontWithBuffer<kDefaultDropStackCapacity>(tasks_, after_removal);
  }
}

ValueList WorkQueue::AsValue(MonotonicTime now) const { return DescribeTasks(tasks_, now); }

WorkQueueBatchPusher::WorkQueueBatchPusher(WorkQueue* work_queue)
    : work_queue_(work_queue), was_empty_(work_queue->Empty()) {}

WorkQueueBatchPusher::~WorkQueueBatchPusher() {
  if (!was_empty_ || work_queue_->Empty() || work_queue_->heaps() == nullptr) return;
  work_queue_->heaps()->FirstTaskPushed(work_queue_);
}

void WorkQueueBatchPusher::Push(QueuedTask task) { work_queue_->tasks_.PushBack(std::move(task)); }

}  // namespace base::sequence_manager
