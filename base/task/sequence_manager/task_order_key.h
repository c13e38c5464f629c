// The position of a task among all work queues of one sequence manager.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_ORDER_KEY_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_ORDER_KEY_H_

#include <compare>
#include <cstdint>

#include "base/time/time.h"

namespace base::sequence_manager {

// Keys compare field by field in declaration order, smaller first. Tasks moved
// from the delayed incoming queue in one batch share an enqueue order and are
// told apart by their latest run time, then their sequence number.
struct TaskOrderKey {
  // 0 while a delayed task waits in its delayed incoming queue.
  uint64_t enqueue_order = 0;
  // Null for a task without a delayed run time.
  MonotonicTime latest_run_time;
  int32_t sequence_num = 0;

  friend constexpr auto operator<=>(const TaskOrderKey&, const TaskOrderKey&) = default;
  friend constexpr bool operator==(const TaskOrderKey&, const TaskOrderKey&) = default;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_ORDER_KEY_H_
