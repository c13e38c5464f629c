// What a thread controller pulls work from: the sequence manager's side of
// the controller.

#ifndef BASE_TASK_SEQUENCE_MANAGER_CONTROLLER_TASK_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_CONTROLLER_TASK_SOURCE_H_

#include <optional>

#include "base/functional/callback.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/queue_priority.h"
#include "base/task/sequence_manager/queued_task.h"
#include "base/task/sequence_manager/task_queue_name.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

// Adds a queue's own fields to the trace event of a task run; nothing in
// this system sets one.
using TaskExecutionTraceCallback = RepeatingCallback<void(TraceEventRecord&, const PendingTask&)>;

// The task a controller runs next. It stays owned by the manager until
// DidRunTask().
struct ChosenTask {
  QueuedTask* task = nullptr;
  TaskExecutionTraceCallback trace_callback;
  QueuePriority priority = kNormalPriority;
  TaskQueueName queue_name = TaskQueueName::kUnknownTq;
};

class ControllerTaskSource {
 public:
  virtual ~ControllerTaskSource() = default;

  // The next task to run, or none; with kSkipDelayedTask only immediate work
  // counts.
  virtual std::optional<ChosenTask> SelectNextTask(CachedNow& cached_now,
                                                   SelectTaskOption option) = 0;
  // Ends the task selected last, after it ran.
  virtual void DidRunTask(CachedNow& cached_now) = 0;
  virtual void DropCancelledDelayedAtFront(CachedNow& cached_now) = 0;
  // When the thread must next do work: a null-time wake-up for now, a
  // delayed one, or none.
  virtual std::optional<WakeUp> NextPendingWakeUp(CachedNow& cached_now,
                                                  SelectTaskOption option) = 0;
  // Whether a pending wake-up needs the high-resolution timer.
  virtual bool AnyHighResolutionPending() = 0;
  // The thread is about to go idle; true when work appeared meanwhile and
  // the pump must be scheduled.
  virtual bool OnIdle() = 0;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_CONTROLLER_TASK_SOURCE_H_
