// The driver of a sequence manager on its thread.
//
// A `ThreadController` owns the thread's wait: it pulls tasks from its
// `ControllerTaskSource` (the sequence manager) and runs them, turns requests
// for work from any thread into at most one pending wake-up, and waits for
// the next delayed wake-up the manager reports. The message-pump controller
// is the implementation that threads use; tests drive a manager through
// their own.

#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/bound_thread_record.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/ticks_source.h"
#include "base/task/sequence_manager/wake_up.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

class MessagePump;
class RunLoopNestingListener;

namespace sequence_manager {

class ControllerTaskSource;

class ThreadController {
 public:
  // Unbound, reading `clock`.
  explicit ThreadController(const TicksSource* clock)
      : associated_thread_(MakeRefCounted<BoundThreadRecord>()), clock_(clock) {}
  ThreadController(const ThreadController&) = delete;
  ThreadController& operator=(const ThreadController&) = delete;
  virtual ~ThreadController() = default;

  // How many tasks one round of work may run.
  virtual void SetBatchSize(int32_t batch_size) = 0;
  // A task was numbered and is about to be queued; any thread.
  virtual void OnTaskQueued(PendingTask& task) = 0;
  // Asks for a round of work soon; any thread.
  virtual void ScheduleWork() = 0;
  // The next delayed wake-up the manager wants, or none.
  virtual void SetNextDelayedWake(CachedNow& cached_now, std::optional<WakeUp> wake_up) = 0;
  virtual void SetTaskSource(ControllerTaskSource* source) = 0;
  virtual void SetTimerLeeway(Duration slack) = 0;
  // Binds to the calling thread and takes `pump` (which may be null).
  virtual void BindToCurrentThread(std::unique_ptr<MessagePump>&& pump) = 0;
  virtual void AllowTasks(bool allowed) = 0;
  virtual bool TasksMayRun() const = 0;
  // The pump taken at binding, or null.
  virtual MessagePump* BoundPump() const = 0;
  virtual bool QuitWhenIdleWanted() = 0;
  virtual void PreferNativeUntil(MonotonicTime until) = 0;
  virtual void EnablePeriodicYieldingToNative(Duration interval) = 0;
  // The runner published as the thread's current one once bound.
  virtual void InstallDefaultRunner(RefPtr<SingleThreadTaskRunner> runner) = 0;
  // Any thread.
  virtual bool RunsTasksInCurrentSequence() = 0;
  // Any thread.
  virtual RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
  // The manager is going away and no longer needs the pump; does nothing.
  virtual void PumpNoLongerNeeded() = 0;
  virtual void AddNestingListener(RunLoopNestingListener* listener) = 0;
  virtual void RemoveNestingListener(RunLoopNestingListener* listener) = 0;

  // Replaces the clock the controller reads.
  void SetClock(const TicksSource* clock) { clock_ = clock; }
  const TicksSource* GetClock() const { return clock_; }
  const RefPtr<BoundThreadRecord>& associated_thread() const { return associated_thread_; }

 protected:
  const RefPtr<BoundThreadRecord> associated_thread_;
  GuardedPtr<const TicksSource> clock_;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_H_
