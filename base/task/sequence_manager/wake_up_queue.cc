/*
 * Keeps a binary min-heap of the task queues that have a pending delayed wake-up, ordered by each
 * wake-up's latest allowed time. Each queue stores its own heap index, and every move goes through
 * Place so that index stays right for later updates and removals. SetQueueWakeUp adds, changes or
 * removes a queue's entry, then compares the heap's front before and after and calls WakeUpChanged
 * only when it differs. The default variant passes changes to the sequence manager; the non-waking
 * variant drops them. The queue also counts high-resolution entries.
 */
#include "base/task/sequence_manager/wake_up_queue.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

namespace {

// What a change of the earliest wake-up is judged by; the resolution is not
// reported to the manager.
bool SameTop(const std::optional<WakeUp>& a, const std::optional<WakeUp>& b) {
  // Resolution is left out because EarliestWakeUp masks it anyway, so a change only in resolution
  // is not reported.
  if (a.has_value() != b.has_value()) return false;
  if (!a.has_value()) return true;
  return a->time == b->time && a->leeway == b->leeway && a->delay_policy == b->delay_policy;
}

}  // namespace

WakeUpQueue::WakeUpQueue(RefPtr<BoundThreadRecord> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

WakeUpQueue::~WakeUpQueue() {
  // Each queue still in the heap is given the invalid index, so none keeps a position into this
  // heap once it is gone.
  for (Entry& entry : heap_) entry.queue->set_wake_up_heap_index(kInvalidIndex);
}

bool WakeUpQueue::Before(const Entry& a, const Entry& b) {
  return a.wake_up.LatestTime() < b.wake_up.LatestTime();
}

void WakeUpQueue::SetQueueWakeUp(TaskQueueImpl* queue, CachedNow* cached_now,
                                 std::optional<WakeUp> wake_up) {
  // The front before the change is read first; only a different front after the change is
  // reported.
  const std::optional<WakeUp> previous_top = EarliestWakeUp();
  const size_t index = queue->wake_up_heap_index();
  if (index == kInvalidIndex) {
    if (!wake_up.has_value()) return;
    // The high-resolution count adds one for each entry that needs the fine timer, and drops the
    // old entry's share before the new one is counted.
    if (wake_up->resolution == WakeUpPrecision::kHighResolution) ++pending_high_res_count_;
    heap_.push_back(Entry{*wake_up, queue});
    queue->set_wake_up_heap_index(heap_.size() - 1);
    SiftUp(heap_.size() - 1);
  } else {
    CHECK_LT(index, heap_.size());
    if (heap_[index].wake_up.resolution == WakeUpPrecision::kHighResolution) {
      --pending_high_res_count_;
    }
    if (wake_up.has_value()) {
      if (wake_up->resolution == WakeUpPrecision::kHighResolution) ++pending_high_res_count_;
      // Compared by latest time, like the heap: moving from 10 ms to 20 ms goes down toward the
      // leaves, moving earlier goes up.
      const bool later = heap_[index].wake_up.LatestTime() < wake_up->LatestTime();
      heap_[index].wake_up = *wake_up;
      if (later) {
        SiftDown(index);
      } else {
        SiftUp(index);
      }
    } else {
      EraseAt(index);
    }
  }
  const std::optional<WakeUp> new_top = EarliestWakeUp();
  if (!SameTop(previous_top, new_top)) WakeUpChanged(cached_now, new_top);
}

void WakeUpQueue::MoveReadyDelayedTasksToWorkQueues(CachedNow& cached_now, uint64_t enqueue_order) {
  // Each WakeUpArrived must remove or change the front entry for this loop to advance; it stops at
  // the first front whose earliest time is still ahead.
  while (!heap_.empty() && cached_now.Now() >= heap_.front().wake_up.EarliestTime()) {
    heap_.front().queue->WakeUpArrived(cached_now, enqueue_order);
  }
  // A queue whose front delayed tasks were cancelled may hold the top with a
  // wake-up nobody needs; dropping them lets the next queue up.
  while (!heap_.empty() && heap_.front().queue->DropCancelledDelayedFront(cached_now)) {
  }
}

std::optional<WakeUp> WakeUpQueue::EarliestWakeUp() const {
  if (heap_.empty()) return std::nullopt;
  WakeUp wake_up = heap_.front().wake_up;
  // The front is returned with low resolution whatever it holds.
  wake_up.resolution = WakeUpPrecision::kLowResolution;
  return wake_up;
}

ValueDict WakeUpQueue::AsValue(MonotonicTime now) const {
  ValueDict state;
  state.SetCString("name", GetName());
  state.SetInt("registered_delay_count", static_cast<int32_t>(heap_.size()));
  if (!heap_.empty()) {
    // The delay shown is from the front's time, without leeway, so it can be negative once that
    // time has passed.
    state.SetDouble("next_delay_ms", (heap_.front().wake_up.time - now).InMillisecondsF());
  }
  return state;
}

void WakeUpQueue::Place(size_t index, Entry entry) {
  heap_[index] = entry;
  entry.queue->set_wake_up_heap_index(index);
}

// The moving entry is held aside while earlier parents shift down into its place, then written
// once; for example, index 5 compares with parent (5 - 1) / 2 = 2.
void WakeUpQueue::SiftUp(size_t index) {
  const Entry moving = heap_[index];
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!Before(moving, heap_[parent])) break;
    Place(index, heap_[parent]);
    index = parent;
  }
  Place(index, moving);
}

void WakeUpQueue::SiftDown(size_t index) {
  const Entry moving = heap_[index];
  const size_t size = heap_.size();
  for (;;) {
    const size_t left = 2 * index + 1;
    if (left >= size) break;
    size_t child = left;
    // The earlier of the two children is the one that may rise, so the heap order holds after the
    // swap.
    if (left + 1 < size && Before(heap_[left + 1], heap_[left])) child = left + 1;
    if (!Before(heap_[child], moving)) break;
    Place(index, heap_[child]);
    index = child;
  }
  Place(index, moving);
}

void WakeUpQueue::EraseAt(size_t index) {
  heap_[index].queue->set_wake_up_heap_index(kInvalidIndex);
  const Entry last = heap_.back();
  heap_.pop_back();
  // When the erased entry was the last one, popping it was enough.
  if (index == heap_.size()) return;
  // The last entry moved into the hole may be earlier or later than what sat there, so it is
  // sifted in whichever direction it needs.
  const bool earlier = Before(last, heap_[index]);
  Place(index, last);
  if (earlier) {
    SiftUp(index);
  } else {
    SiftDown(index);
  }
}

DefaultWakeUpQueue::DefaultWakeUpQueue(RefPtr<BoundThreadRecord> associated_thread,
                                       internal::SequenceManagerImpl* sequence_manager)
    : WakeUpQueue(std::move(associated_thread)), sequence_manager_(sequence_manager) {}

DefaultWakeUpQueue::~DefaultWakeUpQueue() = default;

void DefaultWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  // The wake-up is cleared with a fresh time read from the manager's clock, so any change of front
  // reaches the manager with a current time.
  CachedNow cached_now(sequence_manager_->GetClock());
  SetQueueWakeUp(queue, &cached_now, std::nullopt);
}

void DefaultWakeUpQueue::WakeUpChanged(CachedNow* cached_now, std::optional<WakeUp> wake_up) {
  if (cached_now != nullptr) {
    sequence_manager_->SetWakeUp(*cached_now, wake_up);
    return;
  }
  // Callers without a cached time, such as the non-waking variant's removal path, still get one
  // read from the clock here.
  CachedNow own_now(sequence_manager_->GetClock());
  sequence_manager_->SetWakeUp(own_now, wake_up);
}

const char* DefaultWakeUpQueue::GetName() const { return "DefaultWakeUpQueue"; }

NonWakingWakeUpQueue::NonWakingWakeUpQueue(RefPtr<BoundThreadRecord> associated_thread)
    : WakeUpQueue(std::move(associated_thread)) {}

NonWakingWakeUpQueue::~NonWakingWakeUpQueue() = default;

void NonWakingWakeUpQueue::UnregisterQueue(TaskQueueImpl* queue) {
  SetQueueWakeUp(queue, nullptr, std::nullopt);
}

// Changes of the earliest wake-up are ignored, so queues held here never make the manager schedule
// a wake-up.
void NonWakingWakeUpQueue::WakeUpChanged(CachedNow* /*cached_now*/,
                                         std::optional<WakeUp> /*wake_up*/) {}

const char* NonWakingWakeUpQueue::GetName() const { return "NonWakingWakeUpQueue"; }

}  // namespace base::sequence_manager
