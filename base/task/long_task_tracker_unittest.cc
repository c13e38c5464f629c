/*
 * Drives LongTaskTracker with a FakeTicksSource and a test trace recorder that sets the category
 * state for each case. This way, run length and category bits alone decide whether a slice
 * appears. Further tests cover nesting through GetCurrent and check that the clock is never read
 * while the category is off.
 */
#include "base/task/long_task_tracker.h"

#include <vector>

#include "base/task/pending_task.h"
#include "base/task/sequence_manager/sequence_manager_test_support.h"
#include "base/task/task_tracer.h"
#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::test::FakeTicksSource;

// An empty closure and zero times are enough, because the tracker reads only the task's
// posted_from location.
PendingTask MakeTask() {
  return PendingTask(FROM_HERE, OnceClosure(), MonotonicTime(), MonotonicTime(), Duration(),
                     DelayMode::kLateLeeway);
}

TEST(LongTaskTrackerTest, EmitsASliceOnlyForLongTasksWhileTheCategoryIsOn) {
  struct Case {
    uint8_t state;
    int64_t run_us;
    bool emits;
  };
  const Case cases[] = {
      {TraceCategory::kEnabledForRecording, 3999, false},
      {TraceCategory::kEnabledForRecording, 4000, true},
      {TraceCategory::kEnabledForEtwExport, 25000, true},
      // Filtering alone emits but does not gather a start time.
      {TraceCategory::kEnabledForFiltering, 25000, false},
      {0, 25000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int{c.state} << ", " << c.run_us << " us");
    FakeTicksSource clock;
    TaskTracer tracer;
    const PendingTask task = MakeTask();
    // Puts "scheduler.long_tasks" into state c.state while the recorder is alive.
    TraceRecorderForTesting recorder({"scheduler.long_tasks"}, c.state);
    const MonotonicTime start = clock.now();
    {
      LongTaskTracker tracker(&clock, task, &tracer);
      // The fake clock advances by exactly run_us, so end minus start equals that value.
      clock.Advance(Duration::FromMicroseconds(c.run_us));
    }
    recorder.Stop();
    const std::vector<RecordedTraceEvent> events = recorder.GetEvents();
    if (!c.emits) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // A long task produces exactly one begin event and one end event.
    ASSERT_EQ(events.size(), 2u);
    const uint64_t thread = PlatformThread::CurrentId();
    // Built with the same thread-and-tracer formula that TrackFor uses.
    const TraceTrack track{thread ^ reinterpret_cast<uintptr_t>(&tracer), thread};
    EXPECT_EQ(events[0].phase, 'B');
    EXPECT_EQ(events[0].name, "LongTaskTracker");
    EXPECT_EQ(events[0].category, "scheduler.long_tasks");
    EXPECT_EQ(events[0].timestamp, start);
    EXPECT_EQ(events[0].track, track);
    const TraceEventRecord* posted_from =
        events[0].record.FindNested(TraceEventRecord::kTaskPostedFromField);
    ASSERT_NE(posted_from, nullptr);
    EXPECT_EQ(posted_from->Values(TraceEventRecord::kLineField),
              std::vector<uint64_t>{static_cast<uint64_t>(task.posted_from.line_number())});
    EXPECT_EQ(events[1].phase, 'E');
    EXPECT_EQ(events[1].timestamp, start + Duration::FromMicroseconds(c.run_us));
    EXPECT_EQ(events[1].track, track);
  }
}

TEST(LongTaskTrackerTest, TrackersNestAndRestoreThePreviousOne) {
  FakeTicksSource clock;
  TaskTracer tracer;
  const PendingTask outer_task = MakeTask();
  const PendingTask inner_task = MakeTask();
  EXPECT_EQ(LongTaskTracker::GetCurrent(), nullptr);
  {
    LongTaskTracker outer(&clock, outer_task, &tracer);
    EXPECT_EQ(LongTaskTracker::GetCurrent(), &outer);
    {
      LongTaskTracker inner(&clock, inner_task, &tracer);
      // Each constructor makes its tracker current, and each destructor brings back the one before
      // it.
      EXPECT_EQ(LongTaskTracker::GetCurrent(), &inner);
    }
    EXPECT_EQ(LongTaskTracker::GetCurrent(), &outer);
  }
  EXPECT_EQ(LongTaskTracker::GetCurrent(), nullptr);
}

TEST(LongTaskTrackerTest, ReadsNoClockWhileTheCategoryIsOff) {
  FakeTicksSource clock;
  TaskTracer tracer;
  const PendingTask task = MakeTask();
  { LongTaskTracker tracker(&clock, task, &tracer); }
  // No recorder exists here, so the category gathers nothing and neither the constructor nor the
  // destructor reads the clock.
  EXPECT_EQ(clock.read_count(), 0);
}

}  // namespace
}  // namespace base
