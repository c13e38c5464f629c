// Chooses the work queue whose front task runs next on a sequence manager.
//
// The most urgent priority with work wins outright; within it the older of
// the "immediate" and "delayed" heap tops wins, except that after three
// delayed choices in a row made while immediate work waited, the immediate
// work queue goes next.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/task/sequence_manager/queue_priority.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "base/values/dynamic_value.h"

namespace base::sequence_manager {

class TaskQueueImpl;

// The sequence manager's side of the selector. Nothing in this system calls
// it, since queues are never disabled and re-enabled.
class SelectorListener {
 public:
  virtual ~SelectorListener() = default;
  virtual void QueueEnabledNotice(TaskQueueImpl* queue) = 0;
};

// What ChooseWorkQueue() and TopPendingPriority() consider.
enum class SelectTaskOption : int32_t {
  kDefault = 0,
  // Only the "immediate" heaps count.
  kSkipDelayedTask = 1,
};

class TaskQueueSelector : public QueueHeapsListener {
 public:
  // Consecutive delayed choices, made while immediate work of the same
  // priority waited, after which immediate work goes first.
  static constexpr int32_t kMaxDelayedStarvationTasks = 3;

  TaskQueueSelector();
  TaskQueueSelector(const TaskQueueSelector&) = delete;
  TaskQueueSelector& operator=(const TaskQueueSelector&) = delete;
  ~TaskQueueSelector() override;

  // Adds the task queue's two work queues at kNormalPriority.
  void AddQueue(WorkQueueOwner* task_queue);
  // Takes them out again.
  void RemoveQueue(WorkQueueOwner* task_queue);
  void SetSelectorListener(SelectorListener* listener) { listener_ = listener; }

  // The work queue whose front task runs next, or null.
  WorkQueue* ChooseWorkQueue(SelectTaskOption option = SelectTaskOption::kDefault);
  // The most urgent priority with work that `option` considers, or none.
  std::optional<QueuePriority> TopPendingPriority(
      SelectTaskOption option = SelectTaskOption::kDefault) const;

  // {"immediate_starvation_count": n}.
  ValueDict AsValue() const;

  // QueueHeapsListener:
  void PrioritySetEmptied(size_t priority) override;
  void PrioritySetFilled(size_t priority) override;

  WorkQueueHeaps& delayed_work_queue_sets() { return delayed_work_queue_sets_; }
  WorkQueueHeaps& immediate_work_queue_sets() { return immediate_work_queue_sets_; }
  int32_t immediate_starvation_count() const { return immediate_starvation_count_; }
  uint64_t active_priority_mask() const { return active_priority_mask_; }
  SelectorListener* listener() const { return listener_; }

 private:
  // The choice between the two heap tops of `priority` under option 0.
  WorkQueue* ChooseWithPriority(size_t priority) const;
  // The most urgent priority from `priority` on with immediate work.
  std::optional<size_t> FirstImmediatePriorityFrom(size_t priority) const;

  std::array<int32_t, kQueuePriorityCount> active_priority_counts_{};
  uint64_t active_priority_mask_ = 0;
  WorkQueueHeaps delayed_work_queue_sets_;
  WorkQueueHeaps immediate_work_queue_sets_;
  int32_t immediate_starvation_count_ = 0;
  SelectorListener* listener_ = nullptr;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SELECTOR_H_
