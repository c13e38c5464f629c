/*
 * Keeps the delayed tasks in a binary min-heap stored in a vector, ordered by latest run time and
 * then by sequence number. A count of high-resolution tasks is kept in step with the heap's
 * content by push, take_top and the sweep.
 */
#include "base/task/sequence_manager/delayed_incoming_queue.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/inline_task_buffer.h"

namespace base::sequence_manager {

DelayedIncomingQueue::DelayedIncomingQueue() = default;

DelayedIncomingQueue::DelayedIncomingQueue(DelayedIncomingQueue&& other) noexcept
    : heap_(std::move(other.heap_)),
      high_resolution_count_(std::exchange(other.high_resolution_count_, 0)) {
  // A moved-from vector is left in an unspecified state, so it is cleared to match the zeroed
  // count.
  other.heap_.clear();
}

DelayedIncomingQueue& DelayedIncomingQueue::operator=(DelayedIncomingQueue&& other) noexcept {
  heap_ = std::move(other.heap_);
  other.heap_.clear();
  high_resolution_count_ = std::exchange(other.high_resolution_count_, 0);
  return *this;
}

DelayedIncomingQueue::~DelayedIncomingQueue() = default;

bool DelayedIncomingQueue::Before(const QueuedTask& a, const QueuedTask& b) {
  const MonotonicTime a_latest = a.LatestRunTime();
  const MonotonicTime b_latest = b.LatestRunTime();
  if (a_latest != b_latest) return a_latest < b_latest;
  // Equal latest run times fall back to sequence number, so two tasks due at 10 with numbers 3 and
  // 7 leave as 3, then 7.
  return a.sequence_num < b.sequence_num;
}

void DelayedIncomingQueue::push(QueuedTask task) {
  if (task.is_high_res) ++high_resolution_count_;
  heap_.push_back(std::move(task));
  SiftUp(heap_.size() - 1);
}

QueuedTask DelayedIncomingQueue::take_top() {
  CHECK(!heap_.empty());
  QueuedTask task = std::move(heap_.front());
  if (task.is_high_res) --high_resolution_count_;
  // The last element fills the root and then sinks; with a single element, popping alone empties
  // the heap.
  if (heap_.size() > 1) heap_.front() = std::move(heap_.back());
  heap_.pop_back();
  if (!heap_.empty()) SiftDown(0);
  return task;
}

void DelayedIncomingQueue::SweepCancelledTasks() {
  // Destroying a task can run arbitrary code, so the heap is whole again
  // before any removed task dies (the buffer is destroyed last).
  InlineTaskBuffer<8> removed;
  size_t kept = 0;
  for (size_t i = 0; i < heap_.size(); ++i) {
    if (heap_[i].IsCancelled()) {
      if (heap_[i].is_high_res) --high_resolution_count_;
      removed.Append(std::move(heap_[i]));
      continue;
    }
    // Compacts the survivors forward in place, keeping their relative order.
    if (kept != i) heap_[kept] = std::move(heap_[i]);
    ++kept;
  }
  heap_.erase(heap_.begin() + static_cast<ptrdiff_t>(kept), heap_.end());
  // Removals broke the heap order, so it is rebuilt bottom-up from the last parent: for 7 kept
  // tasks this sifts indices 2, 1 and 0.
  for (size_t i = heap_.size() / 2; i-- > 0;) SiftDown(i);
}

void DelayedIncomingQueue::SiftUp(size_t index) {
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!Before(heap_[index], heap_[parent])) return;
    std::swap(heap_[index], heap_[parent]);
    index = parent;
  }
}

void DelayedIncomingQueue::SiftDown(size_t index) {
  const size_t size = heap_.size();
  for (;;) {
    const size_t left = 2 * index + 1;
    if (left >= size) return;
    size_t child = left;
    // Takes the more urgent child; on a tie the left one wins.
    if (left + 1 < size && Before(heap_[left + 1], heap_[left])) child = left + 1;
    if (!Before(heap_[child], heap_[index])) return;
    std::swap(heap_[index], heap_[child]);
    index = child;
  }
}

}  // namespace base::sequence_manager
