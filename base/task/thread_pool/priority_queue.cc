/*
 * Keeps admitted sources in a binary max-heap stored in a vector, with the best sort key at index
 * 0. Every move goes through `Place`, which writes the new index into the source; that lets
 * `UpdateSortKey` find a source without searching, and `PopTop` marks the popped source
 * `kNotQueued`. `counts_` holds the number of queued sources per priority and changes on every
 * push, pop and key update. A priority outside the array traps in the CHECK.
 */
#include "base/task/thread_pool/priority_queue.h"

#include <utility>

#include "base/check.h"

namespace base {

PriorityQueue::PriorityQueue() = default;

// Entries still queued retire their sources with their trackers.
PriorityQueue::~PriorityQueue() = default;

// Traps on a priority cast from an out-of-range value, as the test with 3 shows.
size_t& PriorityQueue::CounterOf(TaskPriority priority) {
  const auto index = static_cast<size_t>(priority);
  CHECK(index < counts_.size());
  return counts_[index];
}

size_t PriorityQueue::CountWithPriority(TaskPriority priority) const {
  const auto index = static_cast<size_t>(priority);
  CHECK(index < counts_.size());
  return counts_[index];
}

void PriorityQueue::Place(size_t index, Entry entry) {
  entry.source->set_immediate_queue_index(index);
  entries_[index] = std::move(entry);
}

// Moves parents down while they sort lower than `entry`. It stops at an equal key, so equal keys
// are not swapped.
void PriorityQueue::SiftUp(size_t hole, Entry entry) {
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (!entries_[parent].key.IsLowerThan(entry.key)) break;
    Place(hole, std::move(entries_[parent]));
    hole = parent;
  }
  Place(hole, std::move(entry));
}

// Follows the better child (the right one when the left sorts lower than it) and stops once
// `entry` is not lower than that child.
void PriorityQueue::SiftDown(size_t hole, Entry entry) {
  const size_t size = entries_.size();
  while (2 * hole + 1 < size) {
    size_t child = 2 * hole + 1;
    if (child + 1 < size && entries_[child].key.IsLowerThan(entries_[child + 1].key)) ++child;
    if (!entry.key.IsLowerThan(entries_[child].key)) break;
    Place(hole, std::move(entries_[child]));
    hole = child;
  }
  Place(hole, std::move(entry));
}

// The counter is looked up before the vector grows, so a bad priority traps before a default entry
// is appended.
void PriorityQueue::Push(AdmittedSource source, const TaskSourceSortKey& key) {
  CHECK(source);
  size_t& counter = CounterOf(key.priority);
  entries_.emplace_back();
  SiftUp(entries_.size() - 1, Entry{std::move(source), key});
  ++counter;
}

// Moves out the top, marks its source unqueued, and takes the last entry off. The hole left at the
// root sinks to a leaf with one comparison per level, and the last entry is then sifted up from
// there.
AdmittedSource PriorityQueue::PopTop() {
  CHECK(!entries_.empty());
  Entry top = std::move(entries_.front());
  --CounterOf(top.key.priority);
  top.source->set_immediate_queue_index(WorkSource::kNotQueued);
  Entry last = std::move(entries_.back());
  entries_.pop_back();
  // When the popped entry was the only one, `last` was the moved-from top itself and the vector is
  // now empty, so nothing is left to restore.
  if (!entries_.empty()) {
    // Sink the hole to a leaf along the better children, then lift the last
    // entry back up to its place.
    const size_t size = entries_.size();
    size_t hole = 0;
    while (2 * hole + 1 < size) {
      size_t child = 2 * hole + 1;
      if (child + 1 < size && entries_[child].key.IsLowerThan(entries_[child + 1].key)) ++child;
      Place(hole, std::move(entries_[child]));
      hole = child;
    }
    SiftUp(hole, std::move(last));
  }
  return std::move(top.source);
}

const TaskSourceSortKey& PriorityQueue::TopSortKey() const {
  CHECK(!entries_.empty());
  return entries_.front().key;
}

WorkSource* PriorityQueue::PeekTopSource() const {
  CHECK(!entries_.empty());
  return entries_.front().source.get();
}

// A source that was popped or never pushed carries `kNotQueued` and is ignored. Otherwise the
// CHECK confirms the recorded index really holds this source. The counts move from the old
// priority to the new one. A lower new key sifts down and any other key sifts up; an equal key
// stays where it is.
void PriorityQueue::UpdateSortKey(const WorkSource& source, const TaskSourceSortKey& key) {
  const size_t index = source.immediate_queue_index();
  if (index == WorkSource::kNotQueued) return;
  CHECK(index < entries_.size() && entries_[index].source.get() == &source);
  --CounterOf(entries_[index].key.priority);
  ++CounterOf(key.priority);
  Entry entry = std::move(entries_[index]);
  const TaskSourceSortKey old_key = entry.key;
  entry.key = key;
  if (key.IsLowerThan(old_key)) {
    SiftDown(index, std::move(entry));
  } else {
    SiftUp(index, std::move(entry));
  }
}

}  // namespace base
