/*
 * Checks that PendingTask's run-time window follows its delay policy, including saturation at both
 * clock limits. Also checks that construction zeroes the post annotations, and that a move carries
 * every field while leaving the source's callback null.
 */
#include "base/task/pending_task.h"

#include <utility>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(PendingTaskTest, RunTimeWindowFollowsTheDelayPolicy) {
  const MonotonicTime due = MonotonicTime::FromInternalValue(1'000'000);
  const Duration leeway = Duration::FromMilliseconds(5);
  struct Case {
    DelayMode policy;
    MonotonicTime due;
    MonotonicTime earliest;
    MonotonicTime latest;
  };
  // With a due time of 1'000'000 µs and 5 ms of leeway, early leeway gives 995'000 and late leeway
  // gives 1'005'000; policy 2 is neither mode, so both bounds stay at the due time; INT64_MAX − 1
  // plus 5'000 saturates to Max().
  const Case cases[] = {
      {DelayMode::kEarlyLeeway, due, due - leeway, due},
      {DelayMode::kLateLeeway, due, due, due + leeway},
      {static_cast<DelayMode>(2), due, due, due},
      // Saturating at both ends.
      {DelayMode::kLateLeeway, MonotonicTime::FromInternalValue(INT64_MAX - 1),
       MonotonicTime::FromInternalValue(INT64_MAX - 1), MonotonicTime::Max()},
      {DelayMode::kEarlyLeeway, MonotonicTime::FromInternalValue(INT64_MIN + 1),
       MonotonicTime::Min(), MonotonicTime::FromInternalValue(INT64_MIN + 1)},
  };
  for (const Case& c : cases) {
    // Several cases share a due time or a policy, so a failure is tagged with both.
    SCOPED_TRACE(c.due.ToInternalValue());
    SCOPED_TRACE(static_cast<int>(c.policy));
    // A null callback is enough, since only the timing fields are read.
    const PendingTask task(FROM_HERE, OnceClosure(), MonotonicTime(), c.due, leeway, c.policy);
    EXPECT_EQ(task.EarliestRunTime(), c.earliest);
    EXPECT_EQ(task.LatestRunTime(), c.latest);
  }
}

TEST(PendingTaskTest, ConstructionZeroesTheAnnotationsAndMovingKeepsThem) {
  int runs = 0;
  const CodeLocation posted_from = FROM_HERE;
  PendingTask task(posted_from, BindOnce([](int* runs) { ++*runs; }, &runs),
                   MonotonicTime::FromInternalValue(3), MonotonicTime::FromInternalValue(9),
                   Duration::FromMicroseconds(2), DelayMode::kEarlyLeeway);
  // The annotations are not constructor parameters, so their zeroes must come from the member
  // initializers.
  for (const void* entry : task.task_backtrace) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(task.ipc_hash, 0u);
  EXPECT_EQ(task.ipc_interface_name, nullptr);
  EXPECT_EQ(task.sequence_num, 0);
  EXPECT_FALSE(task.task_backtrace_overflow);

  // Non-default values here let the checks after the move show that the annotations were carried.
  task.task_backtrace[0] = &runs;
  task.sequence_num = 12;
  task.task_backtrace_overflow = true;
  PendingTask moved(std::move(task));
  // The callback has left the source, which keeps it from running more than once.
  EXPECT_TRUE(task.task.is_null());
  EXPECT_EQ(moved.posted_from.program_counter(), posted_from.program_counter());
  EXPECT_EQ(moved.queue_time, MonotonicTime::FromInternalValue(3));
  EXPECT_EQ(moved.delayed_run_time, MonotonicTime::FromInternalValue(9));
  EXPECT_EQ(moved.leeway, Duration::FromMicroseconds(2));
  EXPECT_EQ(moved.delay_policy, DelayMode::kEarlyLeeway);
  EXPECT_EQ(moved.task_backtrace[0], &runs);
  EXPECT_EQ(moved.sequence_num, 12);
  EXPECT_TRUE(moved.task_backtrace_overflow);
  // One run bumping `runs` to 1 shows that the moved task holds the bound lambda with its pointer.
  std::move(moved.task).Run();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
