// One posted task on its way from the poster to the thread that runs it.
//
// Besides the callback it carries where and when it was posted, when a
// delayed task is due and how much leeway it has, and, for crash dumps and
// traces, the chain of posts that led to it. Whether the task may run in a
// nested loop belongs to the post and to the queue's record, not to the
// task. A `PendingTask` is moved, never copied: its callback runs at most
// once.

#ifndef BASE_TASK_PENDING_TASK_H_
#define BASE_TASK_PENDING_TASK_H_

#include <array>
#include <cstdint>

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/task/delay_mode.h"
#include "base/time/time.h"

namespace base {

struct PendingTask {
  // How many posting program counters a task keeps, nearest first.
  static constexpr int kTaskBacktraceLength = 4;

  PendingTask();
  PendingTask(const CodeLocation& posted_from, OnceClosure task,
              MonotonicTime queue_time = MonotonicTime(),
              MonotonicTime delayed_run_time = MonotonicTime(), Duration leeway = Duration(),
              DelayMode delay_policy = DelayMode::kLateLeeway);
  PendingTask(PendingTask&& other) noexcept;
  PendingTask& operator=(PendingTask&& other) noexcept;
  PendingTask(const PendingTask&) = delete;
  PendingTask& operator=(const PendingTask&) = delete;
  ~PendingTask();

  // The earliest time the task may run: its run time less the leeway under
  // `kEarlyLeeway` (saturating).
  MonotonicTime EarliestRunTime() const;
  // The latest time the task should run: its run time plus the leeway under
  // `kLateLeeway` (saturating).
  MonotonicTime LatestRunTime() const;

  OnceClosure task;
  CodeLocation posted_from;
  // When the task was queued; null when the poster does not record it.
  MonotonicTime queue_time;
  // When a delayed task becomes due; null for an immediate task.
  MonotonicTime delayed_run_time;
  Duration leeway;
  DelayMode delay_policy = DelayMode::kLateLeeway;
  // Program counters of the posts that led to this one, nearest first.
  std::array<const void*, kTaskBacktraceLength> task_backtrace{};
  // Hash and interface name of the IPC message being handled at the post.
  uint32_t ipc_hash = 0;
  const char* ipc_interface_name = nullptr;
  // Given by the owner of the queue the task is posted to.
  int32_t sequence_num = 0;
  // The chain of posts was longer than `task_backtrace` holds.
  bool task_backtrace_overflow = false;
};

}  // namespace base

#endif  // BASE_TASK_PENDING_TASK_H_
