// The thread controller that threads run: a sequence manager driven by a
// message pump.
//
// The pump owns the thread's wait and calls back for work; the controller
// answers by running batches of the manager's tasks, tells the pump when the
// next delayed task is due (never more than a day ahead), turns requests for
// work from any thread into at most one pending pump wake-up, runs each
// `RunLoop` level and keeps the thread's run-level bookkeeping.

#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_MESSAGE_PUMP_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_MESSAGE_PUMP_IMPL_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_local_value_map.h"
#include "base/task/sequence_manager/controller_task_source.h"
#include "base/task/sequence_manager/run_depth_tracker.h"
#include "base/task/sequence_manager/run_loop_nesting_listener.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/work_request_deduplicator.h"
#include "base/task/task_tracer.h"
#include "base/time/time.h"

namespace base::sequence_manager::internal {

class ThreadControllerWithMessagePumpImpl : public ThreadController,
                                            public MessagePumpDelegate,
                                            public RunLoopDelegate,
                                            public RunLoopNestingListener {
 public:
  // The furthest ahead a delayed wake-up is handed to the pump; a later one
  // is asked for again when this one arrives.
  static constexpr Duration kMaxDelayedWakeUp = Duration::FromDays(1);

  // Unbound, reading `clock`.
  explicit ThreadControllerWithMessagePumpImpl(const TicksSource* clock);
  ~ThreadControllerWithMessagePumpImpl() override;

  // ThreadController:
  void SetBatchSize(int32_t batch_size) override;
  void OnTaskQueued(PendingTask& task) override;
  void ScheduleWork() override;
  void SetNextDelayedWake(CachedNow& cached_now, std::optional<WakeUp> wake_up) override;
  void SetTaskSource(ControllerTaskSource* source) override;
  void SetTimerLeeway(Duration slack) override;
  void BindToCurrentThread(std::unique_ptr<MessagePump>&& pump) override;
  void AllowTasks(bool allowed) override;
  bool TasksMayRun() const override;
  MessagePump* BoundPump() const override;
  bool QuitWhenIdleWanted() override;
  void PreferNativeUntil(MonotonicTime until) override;
  void EnablePeriodicYieldingToNative(Duration interval) override;
  void InstallDefaultRunner(RefPtr<SingleThreadTaskRunner> runner) override;
  bool RunsTasksInCurrentSequence() override;
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void PumpNoLongerNeeded() override;
  void AddNestingListener(RunLoopNestingListener* listener) override;
  void RemoveNestingListener(RunLoopNestingListener* listener) override;

  // MessagePumpDelegate:
  NextWorkDue DoWork() override;
  bool DoIdleWork() override;
  void WillWaitForWork() override;
  void NativeWorkBegins() override;
  void NativeWorkEnds() override;

  // RunLoopDelegate:
  void Run(bool application_tasks_allowed, Duration timeout) override;
  void Quit() override;
  void ScheduleWorkForNestedLoop() override;

  // RunLoopNestingListener: forwarded to the manager's listener.
  void NestedLoopBegins() override;
  void NestedLoopEnds() override;

  const RunDepthTracker& run_depth_tracker() const { return run_depth_tracker_; }
  int32_t work_state_for_testing() const { return work_deduplicator_.state(); }
  MonotonicTime next_delayed_do_work() const { return next_delayed_do_work_; }

 private:
  // Runs one batch; returns the next wake-up, none after a quit.
  std::optional<WakeUp> RunBatch();
  // Runs `chosen` inside its trace scopes and long-task tracking, then hands
  // it back to the task source.
  void RunChosenTask(ChosenTask& chosen);
  // The "toplevel" begin event of a task run, with the task's origin, the
  // flow it ends and the scheduler's record of its queue.
  void BeginRunTaskEvent(const ChosenTask& chosen);
  void PublishDefaultRunnerLocked();

  RunDepthTracker run_depth_tracker_{this};
  ControllerTaskSource* task_source_ = nullptr;
  RunLoopNestingListener* nesting_observer_ = nullptr;
  bool quit_pending_ = false;
  bool high_resolution_timer_active_ = false;
  int32_t work_batch_size_ = 1;
  MonotonicTime yield_to_native_until_;
  MonotonicTime next_delayed_do_work_ = MonotonicTime::Max();
  MonotonicTime quit_run_loop_after_ = MonotonicTime::Max();
  bool task_execution_allowed_ = true;
  // Guards the default runner and the scope that publishes it.
  Lock lock_;
  RefPtr<SingleThreadTaskRunner> default_task_runner_;
  std::unique_ptr<CurrentThreadTaskRunnerScope> current_runner_scope_;
  WorkRequestDeduplicator work_deduplicator_;
  std::unique_ptr<MessagePump> pump_;
  TaskTracer task_tracer_;
  std::unique_ptr<SequenceLocalValueMap> sequence_local_values_;
  std::unique_ptr<SequenceLocalValueScope> sequence_local_scope_;
  Duration periodic_yield_interval_ = Duration::Max();
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_WITH_MESSAGE_PUMP_IMPL_H_
