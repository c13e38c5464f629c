/*
 * Picks the next work queue from two sets of priority heaps, one for delayed and one for immediate
 * work. Both heaps report to the selector when a priority gains or loses work, and it keeps a
 * per-priority count and a bit mask of priorities with work. Each choice starts from the lowest
 * set bit. A starvation counter, changed only by default choices, forces an immediate pick after
 * kMaxDelayedStarvationTasks delayed picks in a row.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <bit>

#include "base/check.h"

namespace base::sequence_manager {

// Both heaps get this selector as listener, so one priority's count reaches 2 when both hold work
// there.
TaskQueueSelector::TaskQueueSelector()
    : delayed_work_queue_sets_("delayed", this), immediate_work_queue_sets_("immediate", this) {}

TaskQueueSelector::~TaskQueueSelector() = default;

void TaskQueueSelector::AddQueue(WorkQueueOwner* task_queue) {
  delayed_work_queue_sets_.AddQueue(task_queue->delayed_work_queue(), kNormalPriority);
  immediate_work_queue_sets_.AddQueue(task_queue->immediate_work_queue(), kNormalPriority);
}

void TaskQueueSelector::RemoveQueue(WorkQueueOwner* task_queue) {
  // Queues of this system are always enabled, so both work queues are in
  // their sets.
  delayed_work_queue_sets_.RemoveQueue(task_queue->delayed_work_queue());
  immediate_work_queue_sets_.RemoveQueue(task_queue->immediate_work_queue());
}

void TaskQueueSelector::PrioritySetEmptied(size_t priority) {
  CHECK(priority < kQueuePriorityCount);
  // The mask bit clears only when the count steps from 1 to 0; at count 2, delayed work running
  // out leaves the bit set for the immediate work still waiting.
  if (active_priority_counts_[priority]-- == 1) {
    active_priority_mask_ &= ~(uint64_t{1} << priority);
  }
}

void TaskQueueSelector::PrioritySetFilled(size_t priority) {
  CHECK(priority < kQueuePriorityCount);
  if (active_priority_counts_[priority]++ == 0) active_priority_mask_ |= uint64_t{1} << priority;
}

// Lower indices are more urgent, and a set bit may stand for delayed work only, so each set
// priority is also checked for immediate work.
std::optional<size_t> TaskQueueSelector::FirstImmediatePriorityFrom(size_t priority) const {
  for (size_t q = priority; q < kQueuePriorityCount; ++q) {
    if ((active_priority_mask_ & (uint64_t{1} << q)) == 0) continue;
    if (!immediate_work_queue_sets_.IsPriorityEmpty(q)) return q;
  }
  return std::nullopt;
}

WorkQueue* TaskQueueSelector::ChooseWithPriority(size_t priority) const {
  const auto immediate = immediate_work_queue_sets_.OldestQueueInSet(priority);
  if (immediate_starvation_count_ >= kMaxDelayedStarvationTasks && immediate) {
    return immediate->work_queue;
  }
  const auto delayed = delayed_work_queue_sets_.OldestQueueInSet(priority);
  if (!immediate) return delayed ? delayed->work_queue : nullptr;
  if (!delayed) return immediate->work_queue;
  // The smaller key is older; on equal keys delayed work wins because the test is strict.
  return immediate->key < delayed->key ? immediate->work_queue : delayed->work_queue;
}

WorkQueue* TaskQueueSelector::ChooseWorkQueue(SelectTaskOption option) {
  if (active_priority_mask_ == 0) return nullptr;
  // countr_zero yields the lowest set bit, the most urgent priority: mask 0b0110 gives 1.
  const auto priority = static_cast<size_t>(std::countr_zero(active_priority_mask_));

  if (option == SelectTaskOption::kSkipDelayedTask) {
    const std::optional<size_t> q = FirstImmediatePriorityFrom(priority);
    if (!q) return nullptr;
    // Not null, since the priority was just found to hold immediate work; this path leaves the
    // starvation count as it is.
    return immediate_work_queue_sets_.OldestQueueInSet(*q)->work_queue;
  }

  // The count grows only for a delayed pick made while immediate work waits at the same priority;
  // an immediate pick, a null result or a delayed pick with no such wait resets it to 0.
  WorkQueue* chosen = ChooseWithPriority(priority);
  if (chosen != nullptr && chosen->type() == WorkQueueType::kDelayedWorkQueue &&
      !immediate_work_queue_sets_.IsPriorityEmpty(priority)) {
    ++immediate_starvation_count_;
  } else {
    immediate_starvation_count_ = 0;
  }
  return chosen;
}

std::optional<QueuePriority> TaskQueueSelector::TopPendingPriority(SelectTaskOption option) const {
  if (active_priority_mask_ == 0) return std::nullopt;
  const auto priority = static_cast<size_t>(std::countr_zero(active_priority_mask_));
  if (option != SelectTaskOption::kSkipDelayedTask) return static_cast<QueuePriority>(priority);
  const std::optional<size_t> q = FirstImmediatePriorityFrom(priority);
  if (!q) return std::nullopt;
  return static_cast<QueuePriority>(*q);
}

ValueDict TaskQueueSelector::AsValue() const {
  ValueDict dict;
  dict.SetInt("immediate_starvation_count", immediate_starvation_count_);
  return dict;
}

}  // namespace base::sequence_manager
