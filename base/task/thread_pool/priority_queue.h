// The queue of admitted task sources that workers take work from, best
// source first. It has no lock: its owner guards it.

#ifndef BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_
#define BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/task/thread_pool/task_source_sort_key.h"
#include "base/task/thread_pool/task_traits.h"
#include "base/task/thread_pool/work_source.h"

namespace base {

class PriorityQueue {
 public:
  PriorityQueue();
  PriorityQueue(const PriorityQueue&) = delete;
  PriorityQueue& operator=(const PriorityQueue&) = delete;
  ~PriorityQueue();

  void Push(AdmittedSource source, const TaskSourceSortKey& key);
  // Removes and returns the best source; the queue must not be empty.
  AdmittedSource PopTop();
  // The best source's key; the queue must not be empty.
  const TaskSourceSortKey& TopSortKey() const;
  // The best source, left in place; the queue must not be empty.
  WorkSource* PeekTopSource() const;
  bool IsEmpty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  // Re-sorts a queued source under `key`; does nothing when it is not queued.
  void UpdateSortKey(const WorkSource& source, const TaskSourceSortKey& key);
  // How many queued sources have `priority`.
  size_t CountWithPriority(TaskPriority priority) const;

 private:
  struct Entry {
    AdmittedSource source;
    TaskSourceSortKey key;
  };

  // Puts `entry` at `index` and records the index in its source.
  void Place(size_t index, Entry entry);
  void SiftUp(size_t hole, Entry entry);
  void SiftDown(size_t hole, Entry entry);
  size_t& CounterOf(TaskPriority priority);

  std::vector<Entry> entries_;
  std::array<size_t, kTaskPriorityCount> counts_{};
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_PRIORITY_QUEUE_H_
