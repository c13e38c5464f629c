// The key by which task sources wait in a `PriorityQueue`.

#ifndef BASE_TASK_THREAD_POOL_TASK_SOURCE_SORT_KEY_H_
#define BASE_TASK_THREAD_POOL_TASK_SOURCE_SORT_KEY_H_

#include <cstdint>

#include "base/task/thread_pool/task_traits.h"
#include "base/time/time.h"

namespace base {

// {priority, workers running the source, when it became ready}.
struct TaskSourceSortKey {
  TaskSourceSortKey() = default;
  TaskSourceSortKey(TaskPriority priority, uint8_t worker_count, MonotonicTime ready_time)
      : priority(priority), worker_count(worker_count), ready_time(ready_time) {}

  // True when `this` should be served after `other`: a lower priority, then
  // more workers already on it, then a later ready time. Equal keys are not
  // lower than each other.
  bool IsLowerThan(const TaskSourceSortKey& other) const;

  TaskPriority priority = TaskPriority::kBestEffort;
  uint8_t worker_count = 0;
  MonotonicTime ready_time;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_SOURCE_SORT_KEY_H_
