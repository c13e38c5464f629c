/*
 * Tests the selector with fake task queues whose work queues are filled by hand, checking which
 * work queue each choice returns, the order of enqueue numbers taken, the priority mask and the
 * starvation count. TearDown removes every queue and then expects a zero mask, so the fill and
 * empty reports must balance in every test.
 */
#include "base/task/sequence_manager/task_queue_selector.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/task/sequence_manager/work_queue_test_support.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeTaskQueue;
using test::MakeTask;
using test::PushTask;

class TaskQueueSelectorTest : public ::testing::Test {
 protected:
  // A task queue registered with the selector.
  FakeTaskQueue& AddQueue() {
    queues_.push_back(std::make_unique<FakeTaskQueue>());
    selector_.AddQueue(queues_.back().get());
    return *queues_.back();
  }
  // A task queue whose two work queues sit at `priority`.
  FakeTaskQueue& AddQueueAt(QueuePriority priority) {
    // Puts both work queues straight into the selector's heaps at `priority`, bypassing AddQueue,
    // which always uses kNormalPriority; TearDown's RemoveQueue still takes them out.
    queues_.push_back(std::make_unique<FakeTaskQueue>());
    FakeTaskQueue& queue = *queues_.back();
    selector_.delayed_work_queue_sets().AddQueue(&queue.delayed, priority);
    selector_.immediate_work_queue_sets().AddQueue(&queue.immediate, priority);
    return queue;
  }

  // Chooses and takes tasks until none is left; records each one's order.
  std::vector<uint64_t> RunAll(SelectTaskOption option = SelectTaskOption::kDefault) {
    std::vector<uint64_t> orders;
    // The loop ends only because each pop removes the chosen front task, so the work runs out and
    // the choice becomes null.
    while (WorkQueue* chosen = selector_.ChooseWorkQueue(option)) {
      orders.push_back(chosen->PopFromWorkQueue().enqueue_order);
    }
    return orders;
  }

  void TearDown() override {
    // A nonzero mask here means a priority count fell out of step with the heaps.
    for (auto& queue : queues_) selector_.RemoveQueue(queue.get());
    EXPECT_EQ(selector_.active_priority_mask(), 0u);
  }

  // Declared before the selector so that the queues outlive its heaps.
  std::vector<std::unique_ptr<FakeTaskQueue>> queues_;
  TaskQueueSelector selector_;
};

// A queue with no tasks leaves every mask bit clear, so nothing is chosen or pending until the
// first push.
TEST_F(TaskQueueSelectorTest, QueuesJoinAtNormalPriority) {
  FakeTaskQueue& queue = AddQueue();
  EXPECT_EQ(queue.immediate.set_index(), kNormalPriority);
  EXPECT_EQ(queue.delayed.set_index(), kNormalPriority);
  EXPECT_EQ(queue.immediate.heaps(), &selector_.immediate_work_queue_sets());
  EXPECT_EQ(queue.delayed.heaps(), &selector_.delayed_work_queue_sets());
  EXPECT_EQ(selector_.ChooseWorkQueue(), nullptr);
  EXPECT_FALSE(selector_.TopPendingPriority().has_value());

  PushTask(queue.immediate, MakeTask(1));
  EXPECT_EQ(selector_.active_priority_mask(), 1u << kNormalPriority);
  EXPECT_EQ(selector_.TopPendingPriority(), kNormalPriority);
  EXPECT_EQ(selector_.ChooseWorkQueue(), &queue.immediate);
}

// Heap tops start at immediate 2 and 4 and delayed 3 and 5: 2 goes first, then 3 beats 4, 4 beats
// 5, 5 beats 6, and 6 is last. No delayed streak passes one pick, so the starvation rule never
// applies.
TEST_F(TaskQueueSelectorTest, OlderFrontTaskWinsWithinAPriority) {
  FakeTaskQueue& a = AddQueue();
  FakeTaskQueue& b = AddQueue();
  PushTask(a.immediate, MakeTask(4));
  PushTask(a.immediate, MakeTask(6));
  PushTask(b.immediate, MakeTask(2));
  PushTask(b.delayed, MakeTask(3));
  PushTask(a.delayed, MakeTask(5));
  EXPECT_EQ(RunAll(), (std::vector<uint64_t>{2, 3, 4, 5, 6}));
}

// Order 2 is newer than 1, yet the high priority wins.
TEST_F(TaskQueueSelectorTest, MoreUrgentPriorityWinsOverOlderWork) {
  FakeTaskQueue& normal = AddQueueAt(kNormalPriority);
  FakeTaskQueue& high = AddQueueAt(kHighPriority);
  PushTask(normal.immediate, MakeTask(1));
  PushTask(high.immediate, MakeTask(2));
  EXPECT_EQ(selector_.TopPendingPriority(), kHighPriority);
  EXPECT_EQ(selector_.ChooseWorkQueue(), &high.immediate);
}

TEST_F(TaskQueueSelectorTest, PrioritiesAreServedFromControlToBestEffort) {
  // The most urgent priority holds the newest task.
  for (int p = kQueuePriorityCount - 1; p >= 0; --p) {
    FakeTaskQueue& queue = AddQueueAt(static_cast<QueuePriority>(p));
    PushTask(queue.immediate, MakeTask(100 - p));
    PushTask(queue.delayed, MakeTask(200 - p));
  }
  // Seven priorities, seven bits.
  EXPECT_EQ(selector_.active_priority_mask(), 0x7Fu);
  std::vector<QueuePriority> priorities;
  while (WorkQueue* chosen = selector_.ChooseWorkQueue()) {
    priorities.push_back(static_cast<QueuePriority>(chosen->set_index()));
    chosen->PopFromWorkQueue();
  }
  // Each priority gives two picks, immediate first because 100 - p is older than 200 - p.
  EXPECT_EQ(priorities, (std::vector<QueuePriority>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
  EXPECT_EQ(selector_.active_priority_mask(), 0u);
}

// Six old delayed tasks against two newer immediate ones: after three delayed picks the count is 3
// and immediate 100 goes next, resetting it to 0; delayed 4 to 6 raise it to 3 again, then
// immediate 101 runs.
TEST_F(TaskQueueSelectorTest, ImmediateWorkGoesAfterThreeDelayedChoices) {
  FakeTaskQueue& queue = AddQueue();
  {
    WorkQueueBatchPusher pusher(&queue.delayed);
    for (uint64_t order = 1; order <= 6; ++order) pusher.Push(MakeTask(order));
  }
  {
    WorkQueueBatchPusher pusher(&queue.immediate);
    for (uint64_t order = 100; order <= 101; ++order) pusher.Push(MakeTask(order));
  }
  std::vector<std::string> kinds;
  std::vector<int32_t> counts;
  while (WorkQueue* chosen = selector_.ChooseWorkQueue()) {
    kinds.push_back(chosen->name());
    counts.push_back(selector_.immediate_starvation_count());
    chosen->PopFromWorkQueue();
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"delayed", "delayed", "delayed", "immediate",
                                             "delayed", "delayed", "delayed", "immediate"}));
  EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 0, 1, 2, 3, 0}));
}

TEST_F(TaskQueueSelectorTest, StarvationRuleNeedsWaitingImmediateWork) {
  FakeTaskQueue& queue = AddQueue();
  PushTask(queue.delayed, MakeTask(1));
  PushTask(queue.delayed, MakeTask(2));
  PushTask(queue.delayed, MakeTask(3));
  PushTask(queue.immediate, MakeTask(10));
  // Both picks are delayed, since orders 1 and 2 are older than 10.
  selector_.ChooseWorkQueue()->PopFromWorkQueue();
  selector_.ChooseWorkQueue()->PopFromWorkQueue();
  EXPECT_EQ(selector_.immediate_starvation_count(), 2);
  // The immediate work is taken by hand; the next delayed choice finds no
  // immediate work waiting and resets the count.
  queue.immediate.PopFromWorkQueue();
  EXPECT_EQ(selector_.ChooseWorkQueue(), &queue.delayed);
  EXPECT_EQ(selector_.immediate_starvation_count(), 0);
}

// The urgent delayed picks see no immediate work at their own priority, so the count stays 0 and
// order 0, the oldest, runs last.
TEST_F(TaskQueueSelectorTest, StarvationOnlyCountsTheChosenPriority) {
  FakeTaskQueue& urgent = AddQueueAt(kHighPriority);
  FakeTaskQueue& normal = AddQueueAt(kNormalPriority);
  for (uint64_t order = 1; order <= 5; ++order) PushTask(urgent.delayed, MakeTask(order));
  PushTask(normal.immediate, MakeTask(0));
  // Immediate work waits only at a less urgent priority: no starvation.
  EXPECT_EQ(RunAll(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 0}));
}

TEST_F(TaskQueueSelectorTest, SkippingDelayedWork) {
  FakeTaskQueue& urgent = AddQueueAt(kHighestPriority);
  FakeTaskQueue& low = AddQueueAt(kLowPriority);
  PushTask(urgent.delayed, MakeTask(1));
  // The mask has a bit set, but only for delayed work, which this option ignores.
  EXPECT_EQ(selector_.ChooseWorkQueue(SelectTaskOption::kSkipDelayedTask), nullptr);
  EXPECT_FALSE(selector_.TopPendingPriority(SelectTaskOption::kSkipDelayedTask).has_value());
  EXPECT_EQ(selector_.TopPendingPriority(), kHighestPriority);

  // Immediate work at a less urgent priority is found past the delayed work.
  PushTask(low.immediate, MakeTask(2));
  PushTask(low.delayed, MakeTask(3));
  EXPECT_EQ(selector_.TopPendingPriority(SelectTaskOption::kSkipDelayedTask), kLowPriority);
  EXPECT_EQ(selector_.ChooseWorkQueue(SelectTaskOption::kSkipDelayedTask), &low.immediate);
  // The choice above popped nothing, so order 2 is still there to run; then the default option
  // takes the highest-priority 1 before 3.
  EXPECT_EQ(RunAll(SelectTaskOption::kSkipDelayedTask), (std::vector<uint64_t>{2}));
  EXPECT_EQ(RunAll(), (std::vector<uint64_t>{1, 3}));
}

TEST_F(TaskQueueSelectorTest, SkippingDelayedWorkLeavesTheStarvationCount) {
  FakeTaskQueue& queue = AddQueue();
  for (uint64_t order = 1; order <= 3; ++order) PushTask(queue.delayed, MakeTask(order));
  PushTask(queue.immediate, MakeTask(10));
  PushTask(queue.immediate, MakeTask(11));
  selector_.ChooseWorkQueue()->PopFromWorkQueue();
  selector_.ChooseWorkQueue()->PopFromWorkQueue();
  EXPECT_EQ(selector_.immediate_starvation_count(), 2);
  // The skip option takes immediate 10 without resetting the count of 2.
  selector_.ChooseWorkQueue(SelectTaskOption::kSkipDelayedTask)->PopFromWorkQueue();
  EXPECT_EQ(selector_.immediate_starvation_count(), 2);
}

TEST_F(TaskQueueSelectorTest, RemovedQueuesAreNotChosen) {
  FakeTaskQueue& a = AddQueue();
  FakeTaskQueue& b = AddQueue();
  PushTask(a.immediate, MakeTask(1));
  PushTask(a.delayed, MakeTask(2));
  PushTask(b.immediate, MakeTask(3));
  // The tasks stay in a's work queues; only the heaps let go of them.
  selector_.RemoveQueue(&a);
  EXPECT_FALSE(a.immediate.InHeap());
  EXPECT_FALSE(a.delayed.InHeap());
  EXPECT_EQ(RunAll(), (std::vector<uint64_t>{3}));
  // Re-adding puts both work queues back at kNormalPriority, where 1 is older than 2.
  selector_.AddQueue(&a);  // Back for TearDown.
  EXPECT_EQ(RunAll(), (std::vector<uint64_t>{1, 2}));
}

TEST_F(TaskQueueSelectorTest, DescribesItsStarvationCount) {
  FakeTaskQueue& queue = AddQueue();
  PushTask(queue.delayed, MakeTask(1));
  PushTask(queue.immediate, MakeTask(2));
  // One delayed pick with immediate work waiting sets the count to 1.
  selector_.ChooseWorkQueue();
  const ValueDict value = selector_.AsValue();
  EXPECT_EQ(value.size(), 1u);
  const DynamicValue* count = value.Find("immediate_starvation_count");
  ASSERT_NE(count, nullptr);
  ASSERT_TRUE(count->is_int());
  EXPECT_EQ(count->GetInt(), 1);
}

// The selector only stores the listener; running tasks sends no notice.
TEST_F(TaskQueueSelectorTest, ListenerIsStoredOnly) {
  EXPECT_EQ(selector_.listener(), nullptr);
  struct Listener : SelectorListener {
    void QueueEnabledNotice(TaskQueueImpl*) override { ++notices; }
    int notices = 0;
  } listener;
  selector_.SetSelectorListener(&listener);
  EXPECT_EQ(selector_.listener(), &listener);
  FakeTaskQueue& queue = AddQueue();
  PushTask(queue.immediate, MakeTask(1));
  RunAll();
  EXPECT_EQ(listener.notices, 0);
  selector_.SetSelectorListener(nullptr);
}

// Both reports CHECK the priority, so kQueuePriorityCount, one past the last, traps.
TEST_F(TaskQueueSelectorTest, BadPrioritiesTrap) {
  EXPECT_TRAP(selector_.PrioritySetFilled(kQueuePriorityCount));
  EXPECT_TRAP(selector_.PrioritySetEmptied(kQueuePriorityCount));
}

}  // namespace
}  // namespace base::sequence_manager
