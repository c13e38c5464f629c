// Marks tasks that ran for 4 ms or more in the trace.
//
// A thread controller opens one `LongTaskTracker` around each task it runs.
// While "scheduler.long_tasks" records, a long task becomes the slice
// "LongTaskTracker" on a track of the running thread, with where the task
// was posted from.

#ifndef BASE_TASK_LONG_TASK_TRACKER_H_
#define BASE_TASK_LONG_TASK_TRACKER_H_

#include <cstdint>

#include "base/task/pending_task.h"
#include "base/task/sequence_manager/ticks_source.h"
#include "base/task/task_tracer.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"

namespace base {

class LongTaskTracker {
 public:
  // Tasks that run at least this long are traced.
  static constexpr Duration kLongTaskThreshold = Duration::FromMicroseconds(4000);

  // Becomes the thread's current tracker. `clock`, `task` and `tracer` must
  // outlive it.
  LongTaskTracker(const sequence_manager::TicksSource* clock, const PendingTask& task,
                  const TaskTracer* tracer);
  LongTaskTracker(const LongTaskTracker&) = delete;
  LongTaskTracker& operator=(const LongTaskTracker&) = delete;
  // Restores the previous tracker, then emits the slice for a long task.
  ~LongTaskTracker();

  // The innermost live tracker of the calling thread, or null.
  static const LongTaskTracker* GetCurrent();

  // The track of the slices of `tracer`'s tasks on the calling thread.
  static TraceTrack TrackFor(const TaskTracer* tracer);

 private:
  void EmitSlice(MonotonicTime end) const;

  const sequence_manager::TicksSource* const clock_;
  MonotonicTime start_;
  bool start_recorded_ = false;
  const LongTaskTracker* const previous_;
  // The IPC message the task handles; nothing in this library sets them.
  const char* ipc_interface_name_ = nullptr;
  uint32_t ipc_hash_ = 0;
  const void* ipc_method_ = nullptr;
  const PendingTask& task_;
  const TaskTracer* const tracer_;
};

}  // namespace base

#endif  // BASE_TASK_LONG_TASK_TRACKER_H_
