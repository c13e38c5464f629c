/*
 * Keeps one min-heap of work queues per priority, ordered by each queue's front-task key, and
 * tells a listener when a priority's heap goes from empty to non-empty or back. A WorkQueue calls
 * into WorkQueueHeaps whenever its front task appears, changes or goes. WorkQueueHeaps picks the
 * heap by the queue's stored set index and applies the matching WorkQueueHeap operation at the
 * queue's stored heap index. Each placement of an entry writes its position back into its queue,
 * and each removal writes kInvalidHeapIndex, so a queue in a heap always knows its entry's
 * position without a search.
 */
#include "base/task/sequence_manager/work_queue_sets.h"

#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/work_queue.h"

namespace base::sequence_manager {

namespace internal {

WorkQueueHeap::WorkQueueHeap() = default;

WorkQueueHeap::~WorkQueueHeap() {
  // Queues may outlive the heap; clearing their index lets WorkQueue's destructor, which calls
  // RemoveQueue only when InHeap(), leave these sets alone.
  for (const Entry& entry : entries_) entry.queue->SetHeapIndex(WorkQueue::kInvalidHeapIndex);
}

void WorkQueueHeap::Place(size_t index, Entry entry) {
  entry.queue->SetHeapIndex(index);
  entries_[index] = entry;
}

// Moves a hole instead of swapping: parents shift down one level each step and `moving` is placed
// once at the end. Example: index 5 compares with parent (5 - 1) / 2 = 2, then 2 with 0.
void WorkQueueHeap::MoveUp(size_t index) {
  const Entry moving = entries_[index];
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    // Strict less-than: an equal key stops the climb, so an entry never passes an equal one.
    if (!(moving.key < entries_[parent].key)) break;
    Place(index, entries_[parent]);
    index = parent;
  }
  Place(index, moving);
}

void WorkQueueHeap::MoveDown(size_t index) {
  const Entry moving = entries_[index];
  const size_t count = entries_.size();
  for (;;) {
    const size_t left = 2 * index + 1;
    if (left >= count) break;
    const size_t right = left + 1;
    // The smaller child wins and a tie takes the left one. For index 2 the children are 5 and 6;
    // with a count of 6 only 5 exists.
    const size_t child = right < count && entries_[right].key < entries_[left].key ? right : left;
    if (!(entries_[child].key < moving.key)) break;
    Place(index, entries_[child]);
    index = child;
  }
  Place(index, moving);
}

void WorkQueueHeap::Insert(Entry entry) {
  entries_.push_back(entry);
  MoveUp(entries_.size() - 1);
}

// Fills the gap with the last entry. Example: with four entries, erasing index 1 moves the entry
// at 3 into 1, which then rises if smaller than its parent at 0 and otherwise sinks.
void WorkQueueHeap::EraseAt(size_t index) {
  CHECK(index < entries_.size());
  entries_[index].queue->SetHeapIndex(WorkQueue::kInvalidHeapIndex);
  const Entry last = entries_.back();
  entries_.pop_back();
  // The erased entry was the last one, so nothing moved and nothing needs reordering.
  if (index == entries_.size()) return;
  entries_[index] = last;
  if (index > 0 && last.key < entries_[(index - 1) / 2].key) {
    MoveUp(index);
  } else {
    MoveDown(index);
  }
}

void WorkQueueHeap::ReplaceTop(Entry entry) {
  CHECK(!entries_.empty());
  // When the same queue stays on top, MoveDown rewrites its index; only a different old queue is
  // marked out of the heap. Index 0 has no parent, so sinking alone restores the order.
  if (entries_[0].queue != entry.queue) {
    entries_[0].queue->SetHeapIndex(WorkQueue::kInvalidHeapIndex);
  }
  entries_[0] = entry;
  MoveDown(0);
}

void WorkQueueHeap::ChangeKey(size_t index, TaskOrderKey key) {
  CHECK(index < entries_.size());
  const TaskOrderKey old_key = std::exchange(entries_[index].key, key);
  // A smaller key can break the order only with the parent, a larger one only with the children,
  // so one direction suffices.
  if (key < old_key) {
    MoveUp(index);
  } else {
    MoveDown(index);
  }
}

}  // namespace internal

WorkQueueHeaps::WorkQueueHeaps(const char* name, QueueHeapsListener* observer)
    : name_(name), observer_(observer) {}

WorkQueueHeaps::~WorkQueueHeaps() = default;

internal::WorkQueueHeap& WorkQueueHeaps::HeapFor(size_t priority) {
  // A priority of kQueuePriorityCount or more traps here instead of indexing past the array.
  CHECK(priority < kQueuePriorityCount);
  return heaps_[priority];
}

const internal::WorkQueueHeap& WorkQueueHeaps::HeapFor(size_t priority) const {
  CHECK(priority < kQueuePriorityCount);
  return heaps_[priority];
}

void WorkQueueHeaps::InsertAndNotify(size_t priority, WorkQueue* work_queue, TaskOrderKey key) {
  internal::WorkQueueHeap& heap = HeapFor(priority);
  const bool was_empty = heap.empty();
  heap.Insert({key, work_queue});
  if (was_empty) observer_->PrioritySetFilled(priority);
}

void WorkQueueHeaps::EraseAndNotify(size_t priority, size_t index) {
  internal::WorkQueueHeap& heap = HeapFor(priority);
  heap.EraseAt(index);
  if (heap.empty()) observer_->PrioritySetEmptied(priority);
}

void WorkQueueHeaps::AddQueue(WorkQueue* work_queue, size_t priority) {
  // Read before attaching. An empty queue gets its sets and set index but no entry, so its
  // priority is not checked until it enters a heap.
  const std::optional<TaskOrderKey> key = work_queue->FrontTaskOrder();
  work_queue->AttachToQueueHeaps(this);
  work_queue->AssignSetIndex(priority);
  if (!key) return;
  InsertAndNotify(priority, work_queue, *key);
}

void WorkQueueHeaps::RemoveQueue(WorkQueue* work_queue) {
  // Detached first, so later pushes and pops no longer reach these sets even when the queue had no
  // entry.
  work_queue->AttachToQueueHeaps(nullptr);
  if (!work_queue->InHeap()) return;
  EraseAndNotify(work_queue->set_index(), work_queue->heap_index());
}

void WorkQueueHeaps::FirstTaskPushed(WorkQueue* work_queue) {
  const std::optional<TaskOrderKey> key = work_queue->FrontTaskOrder();
  CHECK(key.has_value());
  InsertAndNotify(work_queue->set_index(), work_queue, *key);
}

void WorkQueueHeaps::AfterFrontPopped(WorkQueue* work_queue) {
  const size_t priority = work_queue->set_index();
  internal::WorkQueueHeap& heap = HeapFor(priority);
  // Pops happen only at the top, which is why the entry can be replaced or erased at index 0
  // without reading the queue's stored index.
  CHECK(!heap.empty() && heap.top().queue == work_queue);
  const std::optional<TaskOrderKey> key = work_queue->FrontTaskOrder();
  if (key) {
    // The same queue keeps the entry, so ReplaceTop does not mark it out of the heap; it only
    // sinks to its new key's place.
    heap.ReplaceTop({*key, work_queue});
    return;
  }
  EraseAndNotify(priority, 0);
}

void WorkQueueHeaps::FrontTaskChanged(WorkQueue* work_queue) {
  const size_t priority = work_queue->set_index();
  CHECK(work_queue->InHeap());
  const std::optional<TaskOrderKey> key = work_queue->FrontTaskOrder();
  if (key) {
    HeapFor(priority).ChangeKey(work_queue->heap_index(), *key);
    return;
  }
  EraseAndNotify(priority, work_queue->heap_index());
}

std::optional<WorkQueueHeaps::OldestQueue> WorkQueueHeaps::OldestQueueInSet(size_t priority) const {
  const internal::WorkQueueHeap& heap = HeapFor(priority);
  if (heap.empty()) return std::nullopt;
  return OldestQueue{heap.top().queue, heap.top().key};
}

bool WorkQueueHeaps::IsPriorityEmpty(size_t priority) const { return HeapFor(priority).empty(); }

}  // namespace base::sequence_manager
