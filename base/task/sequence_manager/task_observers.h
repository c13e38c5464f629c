// Observers that a sequence manager tells about the tasks it runs.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVERS_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVERS_H_

#include "base/task/pending_task.h"
#include "base/time/time.h"

namespace base::sequence_manager {

// Told around every task of a queue that notifies observers.
class TaskObserver {
 public:
  // `was_blocked_or_low_priority` is always false in this system: queues
  // are never blocked and all run at one priority.
  virtual void WillProcessTask(const PendingTask& task, bool was_blocked_or_low_priority) = 0;
  virtual void DidProcessTask(const PendingTask& task) = 0;

 protected:
  virtual ~TaskObserver() = default;
};

// Told the wall-clock span of every task run outside nested loops.
class TaskTimeObserver {
 public:
  virtual void WillProcessTask(MonotonicTime start_time) = 0;
  virtual void DidProcessTask(MonotonicTime start_time, MonotonicTime end_time) = 0;

 protected:
  virtual ~TaskTimeObserver() = default;
};

// Told when a nested loop starts and ends on the manager's thread.
class SequenceManagerNestingListener {
 public:
  virtual void OnBeginNestedRunLoop() = 0;
  virtual void OnExitNestedRunLoop() = 0;

 protected:
  virtual ~SequenceManagerNestingListener() = default;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_OBSERVERS_H_
