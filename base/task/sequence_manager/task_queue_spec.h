// What a sequence manager creates a task queue with.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SPEC_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SPEC_H_

#include "base/task/sequence_manager/task_queue_name.h"

namespace base::sequence_manager {

struct TaskQueueSpec {
  TaskQueueName name = TaskQueueName::kUnknownTq;
  // Selecting a task of the queue sets the manager's quiescence bit.
  bool monitors_quiescence = false;
  // The manager tells its task observers about the queue's tasks.
  bool notifies_observers = true;
  // Immediate tasks get their queue time even when the manager does not
  // stamp tasks.
  bool stamps_queue_time = false;
  // The queue's delayed tasks never wake the thread; they run when
  // something else does.
  bool non_waking = false;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_SPEC_H_
