// The sequence manager of one thread.
//
// It owns the thread's task queues through their handles' hand-over, keeps
// the selector that picks the next task, moves delayed tasks into work
// queues through its two wake-up queues, runs task and task-time observers
// around each task, sets non-nestable tasks aside while a nested loop runs,
// closes and deletes queues, and reclaims memory held by cancelled tasks
// when the thread goes idle. Its `ThreadController` drives it through the
// `ControllerTaskSource` interface; it lives and dies on its thread.

#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/containers/ring_deque.h"
#include "base/debug/crash_keys.h"
#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_handle.h"
#include "base/random/fast_random.h"
#include "base/task/current_thread.h"
#include "base/task/sequence_manager/bound_thread_record.h"
#include "base/task/sequence_manager/cached_now.h"
#include "base/task/sequence_manager/controller_task_source.h"
#include "base/task/sequence_manager/observer_vector.h"
#include "base/task/sequence_manager/queued_task.h"
#include "base/task/sequence_manager/reload_flag_set.h"
#include "base/task/sequence_manager/run_loop_nesting_listener.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue_selector.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/time/time.h"
#include "base/values/dynamic_value.h"

namespace base::sequence_manager::internal {

class SequenceManagerImpl : public SequenceManager,
                            public ControllerTaskSource,
                            public SelectorListener,
                            public RunLoopNestingListener {
 public:
  // How long the manager waits between two reclaims of cancelled tasks.
  static constexpr Duration kReclaimMemoryInterval = Duration::FromSeconds(30);
  // The leeway of every delayed task without a clock source.
  static constexpr Duration kDefaultLeeway = Duration::FromMilliseconds(8);
  // A task running longer than this at depth 0 is traced as long.
  static constexpr Duration kLongTaskThreshold = Duration::FromMicroseconds(50'000);

  // Told when the manager is destroyed.
  using DestructionObserver = CurrentThread::DestructionObserver;

  // The wall and thread time of one task run.
  struct TaskClocking {
    enum class State : uint32_t { kNotStarted = 0, kRunning = 1, kFinished = 2 };

    void Start(CachedNow& cached_now);
    void End(CachedNow& cached_now);
    bool started() const { return state != State::kNotStarted; }

    State state = State::kNotStarted;
    bool want_wall_time = false;
    bool want_thread_time = false;
    MonotonicTime start_time;
    MonotonicTime end_time;
    ThreadCpuTime start_thread_time;
    ThreadCpuTime end_thread_time;
  };

  // A task that runs, innermost at the back of the execution stack.
  struct RunningTaskRecord {
    QueuedTask task;
    TaskQueueImpl* queue = nullptr;
    TaskQueueName queue_name = TaskQueueName::kUnknownTq;
    TaskClocking clocking;
    QueuePriority priority = kNormalPriority;
    uint8_t task_type = 0;
  };

  // A non-nestable task set aside while a nested loop runs.
  struct HeldNonNestableTask {
    QueuedTask task;
    TaskQueueImpl* queue = nullptr;
    WorkQueueType work_queue_type = WorkQueueType::kImmediateWorkQueue;
  };

  // An unbound manager over `controller`.
  SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                      const SequenceManagerSettings& settings = SequenceManagerSettings());
  SequenceManagerImpl(const SequenceManagerImpl&) = delete;
  SequenceManagerImpl& operator=(const SequenceManagerImpl&) = delete;
  ~SequenceManagerImpl() override;

  // SequenceManager:
  void BindToCurrentThread() override;
  RefPtr<SingleThreadTaskRunner> CurrentTaskRunner() const override;
  void AttachMessagePump(std::unique_ptr<MessagePump>&& pump) override;
  void SetNestingListener(SequenceManagerNestingListener* listener) override;
  void AddTaskTimeListener(TaskTimeObserver* observer) override;
  void RemoveTaskTimeListener(TaskTimeObserver* observer) override;
  void SetClockSource(ClockSource* source) override;
  void ResetClockSource() override;
  const TicksSource* GetClock() const override;
  MonotonicTime Now() const override;
  std::optional<WakeUp> NextDelayedWakeUp() const override;
  void InstallDefaultRunner(RefPtr<SingleThreadTaskRunner> runner) override;
  void ReclaimMemory() override;
  bool ConsumeQuiescenceBit() override;
  void SetBatchSize(int32_t batch_size) override;
  void SetTimerLeeway(Duration slack) override;
  void EnableTaskCrashKeys(const char* name) override;
  double TimingSampleSettings() const override;
  RefPtr<TaskQueue> MakeTaskQueue(const TaskQueueSpec& queue_spec) override;
  bool IsIdle() override;
  size_t PendingTaskCount() const override;
  std::string DescribePendingWork() const override;
  void PreferNativeUntil(MonotonicTime until) override;
  void EnablePeriodicYieldingToNative(Duration interval) override;
  void AddTaskListener(TaskObserver* observer) override;
  void RemoveTaskListener(TaskObserver* observer) override;
  std::unique_ptr<TaskQueueImpl> MakeTaskQueueImpl(const TaskQueueSpec& queue_spec) override;

  // ControllerTaskSource:
  std::optional<ChosenTask> SelectNextTask(CachedNow& cached_now, SelectTaskOption option) override;
  void DidRunTask(CachedNow& cached_now) override;
  void DropCancelledDelayedAtFront(CachedNow& cached_now) override;
  std::optional<WakeUp> NextPendingWakeUp(CachedNow& cached_now, SelectTaskOption option) override;
  bool AnyHighResolutionPending() override;
  bool OnIdle() override;

  // SelectorListener:
  void QueueEnabledNotice(TaskQueueImpl* queue) override;

  // RunLoopNestingListener:
  void NestedLoopBegins() override;
  void NestedLoopEnds() override;

  // The next sequence number; any thread.
  uint64_t NextSequenceNumber() { return next_sequence_number_.fetch_add(1); }
  void SetNextSequenceNumberForTesting(uint64_t value) { next_sequence_number_.store(value); }
  // Whether every immediate task gets its queue time; any thread.
  bool RecordQueueTime() const { return add_queue_time_to_tasks_ != 0; }
  // Asks the controller for a round of work; any thread.
  void ScheduleWork();
  // A task was numbered; any thread.
  void OnTaskQueued(PendingTask& task);
  // Gives a delayed task the default leeway unless a clock source is set.
  void ApplyDefaultLeeway(QueuedTask& task) const;
  // A reload flag whose callback refills `queue`'s immediate work queue.
  ReloadFlag ReloadFlagFor(TaskQueueImpl* queue);
  // The default wake-up queue's earliest wake-up changed.
  void SetWakeUp(CachedNow& cached_now, std::optional<WakeUp> wake_up);
  // Unregisters `queue` now and deletes it after the current task.
  void UnregisterTaskQueue(std::unique_ptr<TaskQueueImpl> queue);
  // Keeps `queue` until it runs empty, then unregisters and deletes it.
  void RetireTaskQueueGracefully(std::unique_ptr<TaskQueueImpl> queue);
  // The controller's bound pump, or null.
  MessagePump* GetMessagePump() const;
  WeakHandle<SequenceManagerImpl> GetWeakHandle() const { return weak_factory_.GetWeakHandle(); }
  // The manager's description; `selected` names the work queue just chosen.
  ValueDict Describe(MonotonicTime now, const WorkQueue* selected, bool verbose) const;

  void AddDestructionObserver(DestructionObserver* observer);
  void RemoveDestructionObserver(DestructionObserver* observer);

  const RefPtr<BoundThreadRecord>& associated_thread() const { return associated_thread_; }
  ThreadController* controller() const { return controller_.get(); }
  MessagePumpType message_pump_type() const { return settings_.message_pump_type; }
  int32_t nesting_depth() const { return main_thread_only_.nesting_depth; }
  size_t held_task_count() const { return main_thread_only_.held_tasks.size(); }
  // How many destruction observers are registered now.
  size_t destruction_observer_count() const {
    return main_thread_only_.destruction_observers.size();
  }
  TaskQueueSelector& selector() { return main_thread_only_.selector; }
  WakeUpQueue* wake_up_queue() const { return main_thread_only_.wake_up_queue.get(); }
  WakeUpQueue* non_waking_wake_up_queue() const {
    return main_thread_only_.non_waking_wake_up_queue.get();
  }
  bool memory_reclaim_scheduled() const { return main_thread_only_.memory_reclaim_scheduled; }
  MonotonicTime next_time_to_reclaim_memory() const {
    return main_thread_only_.next_time_to_reclaim_memory;
  }
  size_t active_queue_count() const { return main_thread_only_.active_queues.size(); }
  size_t graceful_queue_count() const {
    return main_thread_only_.queues_to_gracefully_shutdown.size();
  }

 private:
  struct MainThreadOnly {
    MainThreadOnly(SequenceManagerImpl* manager, const RefPtr<BoundThreadRecord>& thread,
                   const SequenceManagerSettings& settings);
    ~MainThreadOnly();

    int32_t nesting_depth = 0;
    RingDeque<HeldNonNestableTask> held_tasks;
    std::optional<FastRandom> random_generator;
    TaskQueueSelector selector;
    ObserverVector<TaskObserver> task_observers;
    ObserverVector<TaskTimeObserver> task_time_observers;
    const TicksSource* default_clock;
    ClockSource* time_domain = nullptr;
    std::unique_ptr<WakeUpQueue> wake_up_queue;
    std::unique_ptr<WakeUpQueue> non_waking_wake_up_queue;
    bool memory_reclaim_scheduled = false;
    MonotonicTime next_time_to_reclaim_memory;
    std::set<TaskQueueImpl*> active_queues;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_gracefully_shutdown;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete;
    bool quiescence_bit = false;
    std::deque<RunningTaskRecord> task_execution_stack;
    ObserverVector<DestructionObserver> destruction_observers;
    SequenceManagerNestingListener* nesting_listener = nullptr;
    bool nesting_listener_added = false;
    CrashKeyString* crash_key = nullptr;
  };

  void FinishSetupOnOwnerThread();
  void ReloadEmptyWorkQueues() const { reload_flags_.RunActiveCallbacks(); }
  void MoveReadyDelayedTasksToWorkQueues(CachedNow& cached_now);
  // Whether the task gets wall (and maybe thread) time measured.
  TaskClocking DecideTaskClocking(const TaskQueueImpl* queue);
  void NotifyWillProcessTask(RunningTaskRecord& record, CachedNow& cached_now);
  void NotifyDidProcessTask(RunningTaskRecord& record, CachedNow& cached_now);
  void SetCrashKeyForTask(const QueuedTask& task);
  void MaybeReclaimMemory();
  // Unregisters the gracefully closed queues that ran empty and deletes the
  // unregistered ones; at depth 0 only.
  void CleanUpQueues();
  // Puts the tasks set aside while nested back into their queues.
  void ReinsertHeldTasks();

  const RefPtr<BoundThreadRecord> associated_thread_;
  std::atomic<uint64_t> next_sequence_number_{2};
  const std::unique_ptr<ThreadController> controller_;
  const SequenceManagerSettings settings_;
  const double thread_time_sampling_rate_;
  const uint32_t add_queue_time_to_tasks_;
  ReloadFlagSet reload_flags_;
  MainThreadOnly main_thread_only_;
  std::atomic<const TicksSource*> current_clock_;
  WeakHandleFactory<SequenceManagerImpl> weak_factory_{this};
};

// A manager over `controller`, created unbound.
std::unique_ptr<SequenceManagerImpl> CreateUnboundSequenceManagerImpl(
    std::unique_ptr<ThreadController> controller, const SequenceManagerSettings& settings);

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
