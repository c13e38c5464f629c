// Test helpers that drive a sequence manager directly on the test thread: a
// clock moved by hand and a thread controller that runs tasks only when the
// test asks, recording what the manager tells it.

#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_TEST_SUPPORT_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_TEST_SUPPORT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/controller_task_source.h"
#include "base/task/sequence_manager/run_loop_nesting_listener.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/ticks_source.h"
#include "base/task/task_tracer.h"
#include "base/threading/platform_thread.h"

namespace base::sequence_manager::test {

// A clock that moves only when told; counts its readings.
class FakeTicksSource : public TicksSource {
 public:
  static constexpr MonotonicTime kStart = MonotonicTime::FromInternalValue(1'000'000'000);

  MonotonicTime ReadTicks() const override {
    ++read_count_;
    return now_;
  }
  void Advance(Duration delta) { now_ += delta; }
  void SetNow(MonotonicTime now) { now_ = now; }
  MonotonicTime now() const { return now_; }
  int read_count() const { return read_count_; }

 private:
  MonotonicTime now_ = kStart;
  mutable int read_count_ = 0;
};

// What the controller saw of one task it ran.
struct RanTask {
  int32_t sequence_num;
  uint64_t enqueue_order;
  MonotonicTime delayed_run_time;
};

// Runs the manager's tasks on request, on the test thread.
class TestThreadController : public ThreadController {
 public:
  explicit TestThreadController(const TicksSource* clock) : ThreadController(clock) {}

  void SetBatchSize(int32_t /*batch_size*/) override {}
  void OnTaskQueued(PendingTask& task) override {
    ++task_queued_count;
    tracer_.OnTaskQueued("SequenceManager PostTask", task);
  }
  void ScheduleWork() override { ++schedule_work_count; }
  void SetNextDelayedWake(CachedNow& /*cached_now*/, std::optional<WakeUp> wake_up) override {
    delayed_wakes.push_back(wake_up);
  }
  void SetTaskSource(ControllerTaskSource* source) override { source_ = source; }
  void SetTimerLeeway(Duration /*slack*/) override {}
  void BindToCurrentThread(std::unique_ptr<MessagePump>&& /*pump*/) override {
    associated_thread_->BindToCurrentThread();
  }
  void AllowTasks(bool /*allowed*/) override {}
  bool TasksMayRun() const override { return true; }
  MessagePump* BoundPump() const override { return nullptr; }
  bool QuitWhenIdleWanted() override { return false; }
  void PreferNativeUntil(MonotonicTime /*until*/) override {}
  void EnablePeriodicYieldingToNative(Duration /*interval*/) override {}
  void InstallDefaultRunner(RefPtr<SingleThreadTaskRunner> runner) override {
    default_runner_ = std::move(runner);
  }
  bool RunsTasksInCurrentSequence() override {
    return associated_thread_->IsBoundToCurrentThread();
  }
  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override { return default_runner_; }
  void PumpNoLongerNeeded() override {}
  void AddNestingListener(RunLoopNestingListener* listener) override {
    nesting_listener_ = listener;
  }
  void RemoveNestingListener(RunLoopNestingListener* /*listener*/) override {
    nesting_listener_ = nullptr;
  }

  // Selects, runs and finishes one task; false when none was ready.
  bool RunNextTask(SelectTaskOption option = SelectTaskOption::kDefault) {
    CachedNow selection_now(GetClock());
    std::optional<ChosenTask> chosen = source_->SelectNextTask(selection_now, option);
    if (!chosen.has_value()) return false;
    QueuedTask& task = *chosen->task;
    ran.push_back(RanTask{task.sequence_num, task.enqueue_order, task.delayed_run_time});
    tracer_.RunTask(task);
    CachedNow after_run(GetClock());
    source_->DidRunTask(after_run);
    return true;
  }

  // Runs tasks until none is ready, then lets the manager go idle; returns
  // how many ran.
  int RunUntilIdle() {
    int count = 0;
    while (RunNextTask()) ++count;
    source_->OnIdle();
    return count;
  }

  // A nested loop inside the running task: runs until idle at depth + 1.
  int RunNestedUntilIdle() {
    nesting_listener_->NestedLoopBegins();
    int count = 0;
    while (RunNextTask()) ++count;
    nesting_listener_->NestedLoopEnds();
    return count;
  }

  ControllerTaskSource* source() const { return source_; }

  std::atomic<int> schedule_work_count{0};
  std::atomic<int> task_queued_count{0};
  std::vector<std::optional<WakeUp>> delayed_wakes;
  std::vector<RanTask> ran;

 private:
  TaskTracer tracer_;
  ControllerTaskSource* source_ = nullptr;
  RunLoopNestingListener* nesting_listener_ = nullptr;
  RefPtr<SingleThreadTaskRunner> default_runner_;
};

// A manager over a test controller and a fake clock, bound to the test
// thread.
class SequenceManagerTestEnv {
 public:
  explicit SequenceManagerTestEnv(SequenceManagerSettings settings = SequenceManagerSettings()) {
    settings.clock = &clock;
    auto controller_owner = std::make_unique<TestThreadController>(&clock);
    controller = controller_owner.get();
    manager = internal::CreateUnboundSequenceManagerImpl(std::move(controller_owner), settings);
    manager->BindToCurrentThread();
  }

  RefPtr<TaskQueue> MakeQueue(TaskQueueName name = TaskQueueName::kTestTq,
                              bool non_waking = false) {
    TaskQueueSpec queue_spec;
    queue_spec.name = name;
    queue_spec.non_waking = non_waking;
    return manager->MakeTaskQueue(queue_spec);
  }

  FakeTicksSource clock;
  TestThreadController* controller = nullptr;
  std::unique_ptr<internal::SequenceManagerImpl> manager;
};

// Appends `value` to `log` when run.
inline OnceClosure Record(std::vector<int>* log, int value) {
  return BindOnce([](std::vector<int>* out, int v) { out->push_back(v); }, log, value);
}

// Tells, by its destruction, on which thread a bound argument died and
// whether its task ran.
class DeathWatch {
 public:
  struct State {
    std::atomic<uint32_t> destroyed_on{0};
    std::atomic<bool> ran{false};
  };

  explicit DeathWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  DeathWatch(DeathWatch&& other) noexcept : state_(std::move(other.state_)) {}
  DeathWatch& operator=(DeathWatch&&) = delete;
  ~DeathWatch() {
    if (state_) state_->destroyed_on.store(PlatformThread::CurrentId());
  }

  // A task holding a watch over `state`.
  static OnceClosure MakeTask(const std::shared_ptr<State>& state) {
    return BindOnce([](const DeathWatch& watch) { watch.state_->ran.store(true); },
                    DeathWatch(state));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base::sequence_manager::test

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_TEST_SUPPORT_H_
