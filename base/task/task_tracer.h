// Stamps tasks when they are queued and wraps them when they run.
//
// Queuing records, on the posting thread, the chain of posts that led to a
// task (the posting program counters of the running task and its
// ancestors) and the IPC message being handled, and starts the task's trace
// flow. Running places the task's origin where a crash dump finds it,
// publishes the task as the thread's running task, and runs and releases
// its callback. Each thread controller and the thread pool's task tracker
// embed a tracer; its address tells their flows apart.

#ifndef BASE_TASK_TASK_TRACER_H_
#define BASE_TASK_TASK_TRACER_H_

#include <cstdint>

#include "base/task/pending_task.h"
#include "base/trace_event/trace_event.h"

namespace base {

class TaskTracer {
 public:
  TaskTracer() = default;
  TaskTracer(const TaskTracer&) = delete;
  TaskTracer& operator=(const TaskTracer&) = delete;

  // The task inside RunTask() on the calling thread, or null.
  static const PendingTask* GetRunningTask();

  // Called by a queue's owner after it numbered `task` and before another
  // thread can see it; emits the flow event `event_name`. A task that was
  // annotated before keeps its annotations.
  void OnTaskQueued(const char* event_name, PendingTask& task) const;

  // Runs and consumes the task's callback; its bound arguments are destroyed
  // before this returns.
  void RunTask(PendingTask& task) const;

  // Argument writers for the caller's own event about a run: the flow that
  // ends there, and the task's IPC details.
  void WriteTerminatingFlow(TraceEventRecord& record, const PendingTask& task) const;
  void WriteIpcArguments(TraceEventRecord& record, const PendingTask& task) const;

 private:
  uint64_t FlowId(const PendingTask& task) const;
};

// The IPC message a thread handles, copied into the tasks it posts meanwhile.
class TaskIpcContextScope {
 public:
  TaskIpcContextScope(uint32_t hash, const char* interface_name);
  // Restores the enclosing context.
  ~TaskIpcContextScope();

  TaskIpcContextScope(const TaskIpcContextScope&) = delete;
  TaskIpcContextScope& operator=(const TaskIpcContextScope&) = delete;

  uint32_t hash() const { return hash_; }
  const char* interface_name() const { return interface_name_; }

 private:
  const uint32_t hash_;
  const char* const interface_name_;
  TaskIpcContextScope* const previous_;
};

}  // namespace base

#endif  // BASE_TASK_TASK_TRACER_H_
