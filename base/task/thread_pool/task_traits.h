// The traits a pooled task source shares with all of its tasks: how urgent
// its tasks are and what happens to them once shutdown begins.

#ifndef BASE_TASK_THREAD_POOL_TASK_TRAITS_H_
#define BASE_TASK_THREAD_POOL_TASK_TRAITS_H_

#include <cstdint>

namespace base {

// Larger values run first. Exactly three priorities exist.
enum class TaskPriority : uint8_t {
  kBestEffort = 0,
  kVisible = 1,
  kBlocking = 2,
};

// How many `TaskPriority` values exist; per-priority counters have this size.
inline constexpr int kTaskPriorityCount = 3;

// What a task does once shutdown has begun.
enum class ShutdownBehavior : uint8_t {
  // Runs only when shutdown has not begun when a worker takes it; never
  // delays shutdown.
  kRunIfNotShuttingDown = 0,
  // Skipped when shutdown began before it started; delays shutdown while it
  // runs.
  kSkipWhenShuttingDown = 1,
  // Delays shutdown from the registration of its source until it has run,
  // and runs even after shutdown has begun.
  kBlockShutdown = 2,
};

// How the tasks of one source relate to each other.
enum class WorkSourceMode : int32_t {
  kParallel = 0,
  kSequenced = 1,
  kSingleThread = 2,
};

// The copy of the traits a task source keeps.
struct TaskOptions {
  // Bit 7 of the shutdown-behaviour byte records an explicit choice.
  static constexpr uint8_t kExplicitBit = 0x80;

  TaskOptions() = default;
  TaskOptions(TaskPriority priority, ShutdownBehavior behavior)
      : priority(priority), shutdown_behavior_byte(static_cast<uint8_t>(behavior) | kExplicitBit) {}

  // The behaviour without the explicit-choice bit.
  ShutdownBehavior shutdown_behavior() const {
    return static_cast<ShutdownBehavior>(shutdown_behavior_byte & ~kExplicitBit);
  }

  uint64_t extension = 0;
  TaskPriority priority = TaskPriority::kVisible;
  uint8_t shutdown_behavior_byte = static_cast<uint8_t>(ShutdownBehavior::kSkipWhenShuttingDown);
  uint8_t may_block = 0;
  uint8_t with_base_sync_primitives = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_TRAITS_H_
