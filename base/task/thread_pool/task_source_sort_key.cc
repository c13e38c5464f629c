/*
 * Ranks keys so that higher priority, then fewer workers on the source, then an earlier ready time
 * is served first.
 */
#include "base/task/thread_pool/task_source_sort_key.h"

namespace base {

bool TaskSourceSortKey::IsLowerThan(const TaskSourceSortKey& other) const {
  if (priority != other.priority) return priority < other.priority;
  if (worker_count != other.worker_count) return worker_count > other.worker_count;
  return ready_time > other.ready_time;
}

}  // namespace base
