// The trace events of the message-pump thread controller and of RunLoop, as
// a trace recorder sees them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/create_sequence_manager.h"
#include "base/task/sequence_manager/queue_priority.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/task_queue_name.h"
#include "base/threading/thread.h"
#include "base/trace_event/trace_event.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeTicksSource;

// The per-level activity slice that the parameterized test counts for one thread.
constexpr char kActive[] = "ThreadController active";
// Name of the begin/end pair the controller writes around each task it runs; it matches
// kRunTaskEventName in the controller.
constexpr char kRunTask[] = "ThreadControllerImpl::RunTask";

// Keeps only events from `thread_id`, in recorded order, so slices written on the test thread are
// not counted.
std::vector<RecordedTraceEvent> OnThread(const std::vector<RecordedTraceEvent>& events,
                                         uint32_t thread_id) {
  std::vector<RecordedTraceEvent> on_thread;
  for (const RecordedTraceEvent& event : events) {
    if (event.thread_id == thread_id) on_thread.push_back(event);
  }
  return on_thread;
}

// Every begin has its end, in order, and none is left open. Returns how many
// slices there were.
int ExpectBalancedSlices(const std::vector<RecordedTraceEvent>& events) {
  // Any phase other than begin must be an end, depth may never go below zero, and it must return
  // to zero. Example: begin, begin, end, end gives 2 slices; begin, end, end fails the GE check.
  int depth = 0;
  int slices = 0;
  for (const RecordedTraceEvent& event : events) {
    if (event.phase == TraceLog::kPhaseBegin) {
      ++depth;
      ++slices;
    } else {
      EXPECT_EQ(event.phase, TraceLog::kPhaseEnd);
      --depth;
      EXPECT_GE(depth, 0) << "an end without its begin";
    }
  }
  EXPECT_EQ(depth, 0) << "slices left open";
  return slices;
}

// Wraps `task` so the event is signalled after it runs, then blocks; Wait does not return until
// Signal, so `done` outlives every use of it.
void PostAndWait(SingleThreadTaskRunner* runner, OnceClosure task) {
  WaitableEvent done;
  runner->PostTask(FROM_HERE, BindOnce(
                                  [](OnceClosure inner, WaitableEvent* event) {
                                    std::move(inner).Run();
                                    event->Signal();
                                  },
                                  std::move(task), &done));
  done.Wait();
}

// Runs a nested loop of `type` that quits once idle, after the tasks posted
// before it ran.
void RunNestedLoopUntilIdle(RunLoop::Type type, int* ran) {
  RunLoop loop(type);
  // Posted before Run so it is already queued when the loop starts; with kNoNestedTasks it runs
  // only later, on the outer level.
  GetCurrentThreadTaskRunner()->PostTask(FROM_HERE, BindOnce([](int* count) { ++*count; }, ran));
  loop.QuitWhenIdle();
  loop.Run(FROM_HERE);
}

// Each pump reports its own native work to the controller.
class ThreadControllerTraceTest : public testing::TestWithParam<MessagePumpType> {};

// Names each instance after its pump type, so a failure shows which pump produced it.
INSTANTIATE_TEST_SUITE_P(EveryPump, ThreadControllerTraceTest,
                         testing::Values(MessagePumpType::kDefault, MessagePumpType::kUi,
                                         MessagePumpType::kIo),
                         [](const testing::TestParamInfo<MessagePumpType>& info) {
                           switch (info.param) {
                             case MessagePumpType::kUi:
                               return "Ui";
                             case MessagePumpType::kIo:
                               return "Io";
                             default:
                               return "Default";
                           }
                         });

// Drives one thread through plain tasks, nested loops of both types, a two-deep nest and a nested
// loop quit by a task, then checks that its activity slices are balanced.
TEST_P(ThreadControllerTraceTest, ActiveSlicesBalanceThroughAThreadsLife) {
  TraceRecorderForTesting recorder({"base"});
  Thread thread("Traced");
  ASSERT_TRUE(thread.StartWithOptions(ThreadOptions(GetParam(), 0)));
  RefPtr<SingleThreadTaskRunner> runner = thread.task_runner();

  int ran = 0;
  PostAndWait(runner.get(), BindOnce([](int* count) { ++*count; }, &ran));
  // The thread goes idle between these waits.
  PostAndWait(runner.get(),
              BindOnce(&RunNestedLoopUntilIdle, RunLoop::Type::kAllowsNestedTasks, &ran));
  PostAndWait(runner.get(), BindOnce(&RunNestedLoopUntilIdle, RunLoop::Type::kNoNestedTasks, &ran));
  // Nested loops two deep, then a quit that lands while the thread is busy.
  PostAndWait(runner.get(), BindOnce(
                                [](int* count) {
                                  RunLoop loop(RunLoop::Type::kAllowsNestedTasks);
                                  GetCurrentThreadTaskRunner()->PostTask(
                                      FROM_HERE,
                                      BindOnce(&RunNestedLoopUntilIdle,
                                               RunLoop::Type::kAllowsNestedTasks, count));
                                  loop.QuitWhenIdle();
                                  loop.Run(FROM_HERE);
                                },
                                &ran));
  // A nested loop that a task quits ends while its level is still active.
  PostAndWait(runner.get(), BindOnce(
                                [](int* count) {
                                  RunLoop loop(RunLoop::Type::kAllowsNestedTasks);
                                  GetCurrentThreadTaskRunner()->PostTask(
                                      FROM_HERE, BindOnce(
                                                     [](RunLoop* quit, int* inner_count) {
                                                       ++*inner_count;
                                                       quit->Quit();
                                                     },
                                                     &loop, count));
                                  loop.Run(FROM_HERE);
                                },
                                &ran));
  // Not waited for; the count reaches 6 only if this task ran before Stop returned.
  runner->PostTask(FROM_HERE, BindOnce([](int* count) { ++*count; }, &ran));
  // Taken while the thread is still running; events are filtered by this id after Stop.
  const uint32_t thread_id = thread.GetThreadId();
  thread.Stop();
  // Stopped after the thread, so slices written while the thread shuts down are included.
  recorder.Stop();
  // The kNoNestedTasks loop's task ran only after that loop ended.
  EXPECT_EQ(ran, 6);

  // Only the traced thread's activity slices; each one must be in the base category.
  const std::vector<RecordedTraceEvent> events = OnThread(recorder.GetEvents(kActive), thread_id);
  for (const RecordedTraceEvent& event : events) EXPECT_EQ(event.category, "base");
  // At least one for the outermost level and one for each of the five nested
  // levels, whose first DoWork leaves idle. Whether the thread reached idle
  // between two posts is a race, so those slices are not counted on.
  EXPECT_GE(ExpectBalancedSlices(events), 6);

  // The kNoNestedTasks loop let the pump in with application tasks barred.
  const std::vector<RecordedTraceEvent> disallowed =
      OnThread(recorder.GetEvents("ThreadController: application tasks disallowed"), thread_id);
  EXPECT_FALSE(disallowed.empty());
}

// A thread scheduler on the test thread with the default pump and a clock
// the test moves.
class ControllerTraceTest : public testing::Test {
 protected:
  // The manager reads clock_, so tasks can move time. Installing runner_ once the manager is bound
  // to this thread publishes it as the thread's current runner.
  ControllerTraceTest() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    manager_ = CreateSequenceManagerOnCurrentThreadWithPump(
        MessagePump::Create(MessagePumpType::kDefault), settings);
    queue_ = manager_->MakeTaskQueue(TaskQueueSpec{TaskQueueName::kDefaultTq});
    runner_ = queue_->task_runner();
    manager_->InstallDefaultRunner(runner_);
  }

  // Runs queued tasks and returns once the queue is empty.
  void RunUntilIdle() {
    RunLoop loop;
    loop.QuitWhenIdle();
    loop.Run(FROM_HERE);
  }

  FakeTicksSource clock_;
  std::unique_ptr<SequenceManager> manager_;
  RefPtr<TaskQueue> queue_;
  RefPtr<SingleThreadTaskRunner> runner_;
};

// Needs the flow and scheduler categories on. The post must start one flow that the run's begin
// event ends, and the begin must describe the origin and the queue.
TEST_F(ControllerTraceTest, RunTaskEventEndsThePostsFlowAndDescribesItsQueue) {
  TraceRecorderForTesting recorder({"toplevel", "toplevel.flow", "scheduler"});
  const CodeLocation posted_from = FROM_HERE;
  runner_->PostTask(posted_from, BindOnce([] {}));
  RunUntilIdle();
  recorder.Stop();

  const std::vector<RecordedTraceEvent> posts = recorder.GetEvents("SequenceManager PostTask");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].category, "toplevel.flow");
  // Exactly one flow id on the post, which the run's begin must list as terminating.
  const std::vector<uint64_t> flow = posts[0].record.Values(TraceEventRecord::kFlowIdsField);
  ASSERT_EQ(flow.size(), 1u);

  const std::vector<RecordedTraceEvent> runs = recorder.GetEvents(kRunTask);
  // The begin and the end of the single task's run.
  ASSERT_EQ(runs.size(), 2u);
  const RecordedTraceEvent& begin = runs[0];
  EXPECT_EQ(begin.phase, TraceLog::kPhaseBegin);
  EXPECT_EQ(begin.category, "toplevel");
  EXPECT_EQ(begin.record.Values(TraceEventRecord::kTerminatingFlowIdsField), flow);
  const TraceEventRecord* origin = begin.record.FindNested(TraceEventRecord::kTaskPostedFromField);
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(origin->Values(TraceEventRecord::kLineField),
            std::vector<uint64_t>{static_cast<uint64_t>(posted_from.line_number())});
  // The scheduler record the controller writes under kSchedulerTaskField, present because the
  // scheduler category is on.
  const TraceEventRecord* scheduler = begin.record.FindNested(1040);
  ASSERT_NE(scheduler, nullptr);
  // The controller stores priorities plus one, so kNormalPriority is written as kNormalPriority +
  // 1.
  EXPECT_EQ(scheduler->Values(1), std::vector<uint64_t>{kNormalPriority + 1u});
  EXPECT_EQ(scheduler->Values(2),
            std::vector<uint64_t>{static_cast<uint64_t>(TaskQueueName::kDefaultTq)});
  // No IPC record unless its own category is on.
  EXPECT_EQ(begin.record.FindNested(1002), nullptr);
  EXPECT_EQ(runs[1].phase, TraceLog::kPhaseEnd);
}

// With only toplevel on, the run has no terminating flow and no scheduler record, and no post
// event is written.
TEST_F(ControllerTraceTest, RunTaskEventLeavesOutWhatIsNotRecorded) {
  TraceRecorderForTesting recorder({"toplevel"});
  runner_->PostTask(FROM_HERE, BindOnce([] {}));
  RunUntilIdle();
  recorder.Stop();
  const std::vector<RecordedTraceEvent> runs = recorder.GetEvents(kRunTask);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].record.Values(TraceEventRecord::kTerminatingFlowIdsField).empty());
  EXPECT_EQ(runs[0].record.FindNested(1040), nullptr);
  EXPECT_TRUE(recorder.GetEvents("SequenceManager PostTask").empty());
}

// The devtools RunTask slice must lie inside some DoWork slice, and each idle-work event must be a
// complete event with an end time.
TEST_F(ControllerTraceTest, WorkAndIdleScopesNestAndClose) {
  TraceRecorderForTesting recorder({"disabled-by-default-sequence_manager", "sequence_manager",
                                    "disabled-by-default-devtools.timeline"});
  runner_->PostTask(FROM_HERE, BindOnce([] {}));
  RunUntilIdle();
  recorder.Stop();

  const std::vector<RecordedTraceEvent> run_task = recorder.GetEvents("RunTask");
  ASSERT_EQ(run_task.size(), 1u);
  EXPECT_EQ(run_task[0].category, "disabled-by-default-devtools.timeline");
  bool inside_do_work = false;
  for (const RecordedTraceEvent& event : recorder.GetEvents("ThreadControllerImpl::DoWork")) {
    ASSERT_TRUE(event.end_timestamp.has_value());
    // Nested if some DoWork started no later than RunTask and ended no earlier.
    inside_do_work |= event.timestamp <= run_task[0].timestamp &&
                      *run_task[0].end_timestamp <= *event.end_timestamp;
  }
  EXPECT_TRUE(inside_do_work);
  const std::vector<RecordedTraceEvent> idle = recorder.GetEvents("SequenceManager::DoIdleWork");
  ASSERT_FALSE(idle.empty());
  for (const RecordedTraceEvent& event : idle) {
    EXPECT_EQ(event.phase, TraceLog::kPhaseComplete);
    EXPECT_TRUE(event.end_timestamp.has_value());
  }
}

// Both tasks move the manager's fake clock. Only the 6 ms one produces a LongTaskTracker slice,
// timed by that clock and attributed to its post location.
TEST_F(ControllerTraceTest, TaskLongOnTheControllersClockBecomesALongTaskSlice) {
  TraceRecorderForTesting recorder({"scheduler.long_tasks"});
  runner_->PostTask(
      FROM_HERE,
      BindOnce([](FakeTicksSource* clock) { clock->Advance(Duration::FromMicroseconds(3999)); },
               &clock_));
  const CodeLocation long_one = FROM_HERE;
  runner_->PostTask(
      long_one,
      BindOnce([](FakeTicksSource* clock) { clock->Advance(Duration::FromMilliseconds(6)); },
               &clock_));
  // Computed before running: the second task starts once the first has moved the clock by 3999 µs,
  // and nothing else moves it.
  const MonotonicTime long_start = clock_.now() + Duration::FromMicroseconds(3999);
  RunUntilIdle();
  recorder.Stop();

  const std::vector<RecordedTraceEvent> slices = recorder.GetEvents("LongTaskTracker");
  ASSERT_EQ(slices.size(), 1u);
  EXPECT_EQ(slices[0].timestamp, long_start);
  const TraceEventRecord* origin =
      slices[0].record.FindNested(TraceEventRecord::kTaskPostedFromField);
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(origin->Values(TraceEventRecord::kLineField),
            std::vector<uint64_t>{static_cast<uint64_t>(long_one.line_number())});
  // The long task's begin and end are the only events recorded; the end comes 6 ms after the
  // start, on the same track.
  std::vector<RecordedTraceEvent> all = recorder.GetEvents();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].phase, TraceLog::kPhaseEnd);
  EXPECT_EQ(all[1].timestamp, long_start + Duration::FromMilliseconds(6));
  EXPECT_EQ(all[1].track, slices[0].track);
}

// Expected flow id of a loop's RunLoop events: the loop's address XORed with TraceIdMask(), so
// each loop has its own flow.
uint64_t LoopFlow(const RunLoop& loop) {
  return reinterpret_cast<uintptr_t>(&loop) ^ TraceIdMask();
}

// The flow ids of the events called `name`, in order.
std::vector<uint64_t> FlowsOf(const TraceRecorderForTesting& recorder, const char* name) {
  std::vector<uint64_t> flows;
  for (const RecordedTraceEvent& event : recorder.GetEvents(name)) {
    for (uint64_t id : event.record.Values(TraceEventRecord::kFlowIdsField)) flows.push_back(id);
  }
  return flows;
}

// Three loops: early is quit before Run, on_idle quits once idle, and quit is ended by a posted
// task.
TEST_F(ControllerTraceTest, RunLoopEventsFollowTheLoopsFlow) {
  TraceRecorderForTesting recorder({"toplevel.flow", "test"});
  RunLoop early;
  early.Quit();
  early.Run(FROM_HERE);
  RunLoop on_idle;
  on_idle.QuitWhenIdle();
  on_idle.Run(FROM_HERE);
  RunLoop quit;
  runner_->PostTask(FROM_HERE, BindOnce([](RunLoop* loop) { loop->Quit(); }, &quit));
  quit.Run(FROM_HERE);
  recorder.Stop();

  using Flows = std::vector<uint64_t>;
  // Quitting before Run leaves an exited-early event but no Exited slice.
  EXPECT_EQ(FlowsOf(recorder, "RunLoop_ExitedEarly"), Flows{LoopFlow(early)});
  // Quit events come from early and from the task that quits quit, in that order.
  EXPECT_EQ(FlowsOf(recorder, "RunLoop::Quit"), (Flows{LoopFlow(early), LoopFlow(quit)}));
  EXPECT_EQ(FlowsOf(recorder, "RunLoop::QuitWhenIdle"), Flows{LoopFlow(on_idle)});
  EXPECT_EQ(FlowsOf(recorder, "RunLoop_ExitedOnIdle"), Flows{LoopFlow(on_idle)});
  // Only the loops that ran exit; each exit is a closed slice.
  EXPECT_EQ(FlowsOf(recorder, "RunLoop_Exited"), (Flows{LoopFlow(on_idle), LoopFlow(quit)}));
  EXPECT_EQ(ExpectBalancedSlices(recorder.GetEvents("RunLoop_Exited")), 2);

  const std::vector<RecordedTraceEvent> runs = recorder.GetEvents("RunLoop::Run");
  // One Run slice per loop, including the one quit before it started.
  EXPECT_EQ(ExpectBalancedSlices(runs), 3);
  ASSERT_FALSE(runs.empty());
  // The first Run event carries its location as JSON text that names TestBody and includes a line
  // number.
  EXPECT_EQ(runs[0].category, "test");
  ASSERT_EQ(runs[0].arguments.size(), 1u);
  EXPECT_EQ(runs[0].arguments[0].name, "location");
  EXPECT_NE(runs[0].arguments[0].text.find("\"function_name\":\"TestBody\""), std::string::npos)
      << runs[0].arguments[0].text;
  EXPECT_NE(runs[0].arguments[0].text.find("\"line_number\":"), std::string::npos);
}

}  // namespace
}  // namespace base::sequence_manager
