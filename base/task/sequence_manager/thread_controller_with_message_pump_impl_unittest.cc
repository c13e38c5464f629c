/*
 * Exercises the message-pump thread controller through a real sequence manager whose clock is a
 * hand-advanced fake and whose pump is a recording fake. Each test binds the fake pump, posts
 * tasks through the default queue's runner, then calls the controller's pump-delegate methods
 * (DoWork, DoIdleWork) or its Run directly, and checks what reached the pump: ScheduleWork counts,
 * wake-up times and quits. One test drives the work-request deduplicator on its own, checking its
 * state word after each step. Tests that set run_body script what the pump does while Run is on
 * the stack.
 */
#include "base/task/sequence_manager/thread_controller_with_message_pump_impl.h"

#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/sequence_manager/create_sequence_manager.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

using test::FakeTicksSource;
using test::Record;

constexpr Duration kMs = Duration::FromMilliseconds(1);

// Counts what the controller asks of it; Run() runs a scripted body.
class FakePump : public MessagePump {
 public:
  // Without a run_body the call returns at once, so a controller Run that reaches the pump comes
  // straight back.
  void Run(Delegate* delegate) override {
    if (run_body) run_body(delegate);
  }
  void Quit() override { ++quit_count; }
  void ScheduleWork() override { ++schedule_work_count; }
  void ScheduleWakeAt(const NextWorkDue& next_work) override { wakes.push_back(next_work); }

  std::function<void(Delegate*)> run_body;
  // Atomic because ScheduleWork may be reached from the poster threads of the cross-thread test,
  // not only from the test thread.
  std::atomic<int> schedule_work_count{0};
  int quit_count = 0;
  std::vector<NextWorkDue> wakes;
};

class ThreadControllerWithMessagePumpTest : public testing::Test {
 protected:
  // The controller is reached by casting the manager's controller; this relies on the manager
  // built here using the message-pump controller.
  ThreadControllerWithMessagePumpTest() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    manager_ = CreateSequenceManagerOnCurrentThread(settings);
    queue_ = manager_->MakeTaskQueue(TaskQueueSpec{TaskQueueName::kDefaultTq});
    runner_ = queue_->task_runner();
    controller_ = static_cast<ThreadControllerWithMessagePumpImpl*>(
        static_cast<SequenceManagerImpl*>(manager_.get())->controller());
  }

  void Bind() {
    auto pump = std::make_unique<FakePump>();
    pump_ = pump.get();
    manager_->AttachMessagePump(std::move(pump));
  }

  // Calls DoWork as a pump would until it asks for no immediate call.
  NextWorkDue DrainWork() {
    NextWorkDue next;
    do {
      // A null delayed_run_time means work is due now, so the loop keeps calling until DoWork
      // reports a real time or Max; it never ends if DoWork keeps reporting immediate work.
      next = controller_->DoWork();
    } while (next.delayed_run_time.is_null());
    return next;
  }

  FakeTicksSource clock_;
  std::unique_ptr<SequenceManager> manager_;
  RefPtr<TaskQueue> queue_;
  RefPtr<SingleThreadTaskRunner> runner_;
  ThreadControllerWithMessagePumpImpl* controller_ = nullptr;
  FakePump* pump_ = nullptr;
};

// The state values are checked as raw numbers, so any change to the state word's layout shows up
// here.
TEST(WorkRequestDeduplicatorTest, EachStepFollowsTheStateWord) {
  WorkRequestDeduplicator dedup(MakeRefCounted<BoundThreadRecord>());
  // Requests before binding are remembered and reported by Bind.
  EXPECT_FALSE(dedup.RequestWork());
  // Bind returns true only because a request arrived before it; the quiet deduplicator below has
  // none, so its Bind returns false.
  EXPECT_TRUE(dedup.Bind());
  EXPECT_EQ(dedup.state(), 6);
  EXPECT_FALSE(dedup.CanSignalDelayedWork());

  dedup.BeginWork();
  EXPECT_EQ(dedup.state(), 5);
  EXPECT_FALSE(dedup.RequestWork());   // Inside DoWork: no pump signal.
  // EndWork returns true only when no request came in during the work and the next task is not
  // immediate; after that, CanSignalDelayedWork holds and one RequestWork signals.
  EXPECT_FALSE(dedup.EndWork(false));  // ...but DoWork goes again at once.
  EXPECT_EQ(dedup.state(), 6);

  dedup.BeginWork();
  EXPECT_TRUE(dedup.EndWork(false));
  EXPECT_EQ(dedup.state(), 4);
  EXPECT_TRUE(dedup.CanSignalDelayedWork());
  EXPECT_TRUE(dedup.RequestWork());  // Idle: exactly one request signals.
  EXPECT_FALSE(dedup.RequestWork());

  dedup.BeginWork();
  EXPECT_FALSE(dedup.EndWork(true));  // The next task is immediate.
  EXPECT_EQ(dedup.state(), 6);

  WorkRequestDeduplicator quiet(MakeRefCounted<BoundThreadRecord>());
  EXPECT_FALSE(quiet.Bind());
  EXPECT_EQ(quiet.state(), 4);
}

TEST_F(ThreadControllerWithMessagePumpTest, PostBeforeBindingWakesThePumpOnceOnBinding) {
  std::vector<int> log;
  runner_->PostTask(FROM_HERE, Record(&log, 1));
  runner_->PostTask(FROM_HERE, Record(&log, 2));
  Bind();
  // Two posts before binding give a single ScheduleWork at binding; the third post finds work
  // already pending and adds none.
  EXPECT_EQ(pump_->schedule_work_count, 1);
  runner_->PostTask(FROM_HERE, Record(&log, 3));
  EXPECT_EQ(pump_->schedule_work_count, 1);

  const NextWorkDue next = DrainWork();
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(next.delayed_run_time.is_max());
  EXPECT_EQ(controller_->work_state_for_testing(), WorkRequestDeduplicator::kBound);

  // Idle again: the next post wakes the pump.
  runner_->PostTask(FROM_HERE, Record(&log, 4));
  // Only after DrainWork has left the deduplicator idle does a post signal the pump again, raising
  // the count from 1 to 2.
  EXPECT_EQ(pump_->schedule_work_count, 2);
}

TEST_F(ThreadControllerWithMessagePumpTest, CrossThreadPostsDuringDoWorkCauseNoPumpWakeUp) {
  Bind();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::atomic<int> ran{0};
  runner_->PostTask(FROM_HERE,
                    BindOnce(
                        [](RefPtr<SingleThreadTaskRunner> runner, std::atomic<int>* count) {
                          std::vector<std::thread> posters;
                          for (int t = 0; t < kThreads; ++t) {
                            posters.emplace_back([runner, count] {
                              for (int i = 0; i < kPerThread; ++i) {
                                runner->PostTask(
                                    FROM_HERE, BindOnce([](std::atomic<int>* c) { ++*c; }, count));
                              }
                            });
                          }
                          for (std::thread& poster : posters) poster.join();
                        },
                        runner_, &ran));
  // The one ScheduleWork is the post of the posting task itself, made while the controller was
  // idle.
  ASSERT_EQ(pump_->schedule_work_count, 1);

  // The batch ran the posting task; the posts made DoWork ask to be called
  // again instead of waking the pump.
  EXPECT_TRUE(controller_->DoWork().delayed_run_time.is_null());
  EXPECT_EQ(pump_->schedule_work_count, 1);
  EXPECT_TRUE(DrainWork().delayed_run_time.is_max());
  EXPECT_EQ(ran.load(), kThreads * kPerThread);
  EXPECT_EQ(pump_->schedule_work_count, 1);
}

TEST_F(ThreadControllerWithMessagePumpTest, BatchSizeBoundsTheTasksOfOneDoWork) {
  Bind();
  struct Case {
    int32_t batch_size;
    int posted;
    int quit_after;  // The task that quits, or 0.
    int expected_ran;
    bool expected_immediate;
  };
  const Case cases[] = {
      {1, 3, 0, 1, true},   // One task a call.
      {3, 5, 0, 3, true},   // Up to three.
      {3, 2, 0, 2, false},  // Stops early when the queue runs empty.
      {3, 5, 1, 1, false},  // Stops at a quit; no wake-up is reported.
  };
  for (const Case& c : cases) {
    // The trace key packs the case into digits, for example {3, 5, 1} gives 3 * 100 + 5 * 10 + 1 =
    // 351.
    SCOPED_TRACE(c.batch_size * 100 + c.posted * 10 + c.quit_after);
    manager_->SetBatchSize(c.batch_size);
    std::vector<int> log;
    for (int i = 1; i <= c.posted; ++i) {
      if (i == c.quit_after) {
        runner_->PostTask(
            FROM_HERE,
            BindOnce([](ThreadControllerWithMessagePumpImpl* controller) { controller->Quit(); },
                     controller_));
        continue;
      }
      runner_->PostTask(FROM_HERE, Record(&log, i));
    }
    const NextWorkDue next = controller_->DoWork();
    // The quitting task logs nothing, so it is counted here by adding one.
    const int ran = static_cast<int>(log.size()) + (c.quit_after != 0 ? 1 : 0);
    EXPECT_EQ(ran, c.expected_ran);
    // For {3, 2, 0, 2, false} both tasks run and the queue is empty, so DoWork reports no
    // immediate call.
    EXPECT_EQ(next.delayed_run_time.is_null(), c.expected_immediate);
    if (c.quit_after != 0) {
      EXPECT_TRUE(next.delayed_run_time.is_max());
    }
    // Leave the queue empty and the quit consumed for the next case.
    controller_->Run(true, Duration::Max());
    // A large batch lets DrainWork clear what the case left queued in few calls.
    manager_->SetBatchSize(100);
    DrainWork();
  }
}

TEST_F(ThreadControllerWithMessagePumpTest, DelayedWakeUpIsCappedAtOneDay) {
  Bind();
  DrainWork();
  const MonotonicTime now = clock_.now();
  // Posted while idle: the wake-up goes straight to the pump, capped.
  runner_->PostDelayedTask(FROM_HERE, BindOnce([] {}), Duration::FromDays(2));
  ASSERT_EQ(pump_->wakes.size(), 1u);
  // A two-day delay reaches the pump as now plus one day, while the controller keeps the true due
  // time, now plus two days.
  EXPECT_EQ(pump_->wakes[0].delayed_run_time, now + Duration::FromDays(1));
  EXPECT_EQ(pump_->wakes[0].recent_now, now);
  EXPECT_EQ(controller_->next_delayed_do_work(), now + Duration::FromDays(2));

  // DoWork reports the same cap.
  clock_.Advance(5 * kMs);
  const NextWorkDue next = controller_->DoWork();
  // The cap is counted from the clock at the time of the call: now + 5 ms + 1 day.
  EXPECT_EQ(next.delayed_run_time, now + 5 * kMs + Duration::FromDays(1));
  EXPECT_EQ(next.recent_now, now + 5 * kMs);

  // A wake-up within the day is reported as it is.
  runner_->PostDelayedTask(FROM_HERE, BindOnce([] {}), 30 * kMs);
  // Posted at now + 5 ms with a 30 ms delay, the task is due at now + 35 ms, well inside the cap.
  EXPECT_EQ(controller_->DoWork().delayed_run_time, now + 35 * kMs);
}

TEST_F(ThreadControllerWithMessagePumpTest, SetNextDelayedWakeReachesThePumpOncePerTime) {
  Bind();
  DrainWork();
  CachedNow now(&clock_);
  WakeUp wake_up;
  wake_up.time = clock_.now() + 10 * kMs;
  controller_->SetNextDelayedWake(now, wake_up);
  // The same wake-up a second time is not sent again, so the pump still holds one.
  controller_->SetNextDelayedWake(now, wake_up);
  EXPECT_EQ(pump_->wakes.size(), 1u);
  // Clearing the wake-up is sent as a Max time, the pump's "no delayed work".
  controller_->SetNextDelayedWake(now, std::nullopt);
  ASSERT_EQ(pump_->wakes.size(), 2u);
  EXPECT_TRUE(pump_->wakes[1].delayed_run_time.is_max());

  // While work is pending the next DoWork reports it instead.
  runner_->PostTask(FROM_HERE, BindOnce([] {}));
  // With immediate work pending, the wake-up is left for the next DoWork to report, and nothing
  // reaches the pump.
  controller_->SetNextDelayedWake(now, wake_up);
  EXPECT_EQ(pump_->wakes.size(), 2u);
}

TEST_F(ThreadControllerWithMessagePumpTest, RunWithAnExpiredTimeoutReturnsControl) {
  Bind();
  runner_->PostDelayedTask(FROM_HERE, BindOnce([] {}), Duration::FromSeconds(1));
  std::vector<NextWorkDue> seen;
  pump_->run_body = [&](MessagePump::Delegate* delegate) {
    // The queued task is due in 1 s, but the 5 ms Run timeout is earlier, so DoWork reports start
    // + 5 ms.
    seen.push_back(delegate->DoWork());  // The deadline caps the wait.
    clock_.Advance(6 * kMs);
    seen.push_back(delegate->DoWork());  // The deadline passed.
    EXPECT_FALSE(delegate->DoIdleWork());
  };
  const MonotonicTime start = clock_.now();
  controller_->Run(true, 5 * kMs);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].delayed_run_time, start + 5 * kMs);
  // Once the 6 ms advance passes the deadline, DoWork reports no wake-up at all, DoIdleWork
  // returns false and the pump is told to quit exactly once.
  EXPECT_TRUE(seen[1].delayed_run_time.is_max());
  EXPECT_EQ(pump_->quit_count, 1);
}

TEST_F(ThreadControllerWithMessagePumpTest, DisallowedTasksDoNotRun) {
  Bind();
  std::vector<int> log;
  runner_->PostTask(FROM_HERE, Record(&log, 1));
  controller_->AllowTasks(false);
  // With tasks disallowed, DoWork runs nothing and reports Max even though a task is queued.
  EXPECT_TRUE(controller_->DoWork().delayed_run_time.is_max());
  EXPECT_TRUE(log.empty());
  const int before = pump_->schedule_work_count;
  controller_->AllowTasks(true);
  // Allowing tasks again asks the pump for work once, so the queued task gets a turn.
  EXPECT_EQ(pump_->schedule_work_count, before + 1);
  DrainWork();
  EXPECT_EQ(log, std::vector<int>{1});
}

TEST_F(ThreadControllerWithMessagePumpTest, NestedRunAllowsApplicationTasksOnlyWhenAsked) {
  Bind();
  std::vector<int> log;
  std::vector<bool> nested_ran_tasks;
  // Inside the outer task, a nested run either may run the queued task or
  // may not.
  pump_->run_body = [&](MessagePump::Delegate* delegate) {
    const size_t before = log.size();
    delegate->DoWork();
    nested_ran_tasks.push_back(log.size() > before);
  };
  runner_->PostTask(FROM_HERE,
                    BindOnce(
                        [](ThreadControllerWithMessagePumpImpl* controller,
                           RefPtr<SingleThreadTaskRunner> runner, std::vector<int>* out) {
                          runner->PostTask(FROM_HERE, Record(out, 2));
                          // The first nested Run disallows application tasks, so its DoWork leaves
                          // task 2 queued; the second allows them and runs it before the outer
                          // task logs 1, giving {2, 1}.
                          controller->Run(false, Duration::Max());
                          controller->Run(true, Duration::Max());
                          out->push_back(1);
                        },
                        controller_, runner_, &log));
  controller_->DoWork();
  EXPECT_EQ(nested_ran_tasks, (std::vector<bool>{false, true}));
  EXPECT_EQ(log, (std::vector<int>{2, 1}));
  // After both nested runs return, tasks are allowed again at the outer level.
  EXPECT_TRUE(controller_->TasksMayRun());
}

TEST_F(ThreadControllerWithMessagePumpTest, RunTracksOneLevelAndPublishesTheDefaultRunner) {
  // Installed before binding, the runner is seen as the thread's current runner once the pump is
  // attached.
  manager_->InstallDefaultRunner(runner_);
  Bind();
  EXPECT_EQ(GetCurrentThreadTaskRunner(), runner_);
  EXPECT_EQ(controller_->GetDefaultTaskRunner(), runner_);
  EXPECT_TRUE(controller_->RunsTasksInCurrentSequence());
  size_t depth_inside = 0;
  pump_->run_body = [&](MessagePump::Delegate*) {
    depth_inside = controller_->run_depth_tracker().depth();
  };
  controller_->Run(true, Duration::Max());
  // The depth is 1 while the pump runs and drops back to 0 once Run returns.
  EXPECT_EQ(depth_inside, 1u);
  EXPECT_EQ(controller_->run_depth_tracker().depth(), 0u);
}

}  // namespace
}  // namespace base::sequence_manager::internal
