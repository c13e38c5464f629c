// The priorities under which task queues sit in the selector.

#ifndef BASE_TASK_SEQUENCE_MANAGER_QUEUE_PRIORITY_H_
#define BASE_TASK_SEQUENCE_MANAGER_QUEUE_PRIORITY_H_

#include <cstddef>
#include <cstdint>

namespace base::sequence_manager {

// Smaller is more urgent. Every queue of this system runs at kNormalPriority;
// the selector still serves all seven.
using QueuePriority = uint8_t;

inline constexpr QueuePriority kControlPriority = 0;
inline constexpr QueuePriority kHighestPriority = 1;
inline constexpr QueuePriority kVeryHighPriority = 2;
inline constexpr QueuePriority kHighPriority = 3;
inline constexpr QueuePriority kNormalPriority = 4;
inline constexpr QueuePriority kLowPriority = 5;
inline constexpr QueuePriority kBestEffortPriority = 6;

// Number of priorities; valid priorities are below it.
inline constexpr size_t kQueuePriorityCount = 7;

// The text of `priority` as descriptions show it ("control" ... "best_effort");
// traps for a priority above kBestEffortPriority.
const char* QueuePriorityToString(QueuePriority priority);

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_QUEUE_PRIORITY_H_
