// The per-thread scheduler behind every thread that runs tasks, as its
// users see it.
//
// A sequence manager owns its thread's task queues, picks the task that runs
// next, moves delayed tasks into work queues when due, tells observers about
// each task, and defers non-nestable tasks while a nested loop runs. A thread
// controller drives it; it runs nothing by itself.
//
//   RefPtr<TaskQueue> queue =
//   manager->MakeTaskQueue(TaskQueueSpec{TaskQueueName::kDefaultTq});
//   queue->task_runner()->PostTask(FROM_HERE, BindOnce(&Work));

#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/task_queue_spec.h"
#include "base/task/sequence_manager/ticks_source.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"

namespace base {

class MessagePump;

namespace sequence_manager {

class ClockSource;
class SequenceManagerNestingListener;
class TaskObserver;
class TaskQueue;
class TaskQueueImpl;
class TaskTimeObserver;

struct SequenceManagerSettings {
  // The kind of pump the manager's thread runs.
  MessagePumpType message_pump_type = MessagePumpType{};
  // Samples thread time for task time observers at a rate drawn once.
  bool randomised_sampling = false;
  const TicksSource* clock = DefaultTicksSource();
  // Every immediate task gets its queue time.
  bool add_queue_time_to_tasks = false;
};

class SequenceManager {
 public:
  virtual ~SequenceManager() = default;

  // Binds the manager (and its controller's thread record) to the calling
  // thread.
  virtual void BindToCurrentThread() = 0;
  // The runner that posted the innermost running task, or null.
  virtual RefPtr<SingleThreadTaskRunner> CurrentTaskRunner() const = 0;
  // Binds the controller to the calling thread with `pump`.
  virtual void AttachMessagePump(std::unique_ptr<MessagePump>&& pump) = 0;
  virtual void SetNestingListener(SequenceManagerNestingListener* listener) = 0;
  virtual void AddTaskTimeListener(TaskTimeObserver* observer) = 0;
  virtual void RemoveTaskTimeListener(TaskTimeObserver* observer) = 0;
  // Makes `source` the clock of the manager and its controller.
  virtual void SetClockSource(ClockSource* source) = 0;
  virtual void ResetClockSource() = 0;
  virtual const TicksSource* GetClock() const = 0;
  virtual MonotonicTime Now() const = 0;
  // The default wake-up queue's earliest wake-up, or none.
  virtual std::optional<WakeUp> NextDelayedWakeUp() const = 0;
  virtual void InstallDefaultRunner(RefPtr<SingleThreadTaskRunner> runner) = 0;
  // Sweeps cancelled tasks out of every queue.
  virtual void ReclaimMemory() = 0;
  // True when no task of a queue that monitors quiescence was selected since
  // the last call.
  virtual bool ConsumeQuiescenceBit() = 0;
  virtual void SetBatchSize(int32_t batch_size) = 0;
  virtual void SetTimerLeeway(Duration slack) = 0;
  // Puts the running task's post locations into the crash key `name`.
  virtual void EnableTaskCrashKeys(const char* name) = 0;
  // The thread-time sampling rate.
  virtual double TimingSampleSettings() const = 0;
  virtual RefPtr<TaskQueue> MakeTaskQueue(const TaskQueueSpec& queue_spec) = 0;
  // Whether no task could run now.
  virtual bool IsIdle() = 0;
  virtual size_t PendingTaskCount() const = 0;
  // The manager's description as JSON.
  virtual std::string DescribePendingWork() const = 0;
  virtual void PreferNativeUntil(MonotonicTime until) = 0;
  virtual void EnablePeriodicYieldingToNative(Duration interval) = 0;
  virtual void AddTaskListener(TaskObserver* observer) = 0;
  virtual void RemoveTaskListener(TaskObserver* observer) = 0;
  // A registered queue owned by the caller, who gives it back through its
  // handle or unregisters it.
  virtual std::unique_ptr<TaskQueueImpl> MakeTaskQueueImpl(const TaskQueueSpec& queue_spec) = 0;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
