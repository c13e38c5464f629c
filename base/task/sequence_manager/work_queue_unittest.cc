/*
 * Tests work queues against a FakeTaskQueue owner and WorkQueueHeaps whose listener records each
 * priority set's emptied and filled notices. Most tests push tasks through the batch pusher, then
 * pop or drop them. They check the queue's enqueue orders, its heap membership, the owner's drain
 * and trace counters, and the oldest key at normal priority. The last tests check
 * ComputeDropStackCapacity() against the feature's stack capacity parameter and the cached feature
 * flag, which a fixture saves and restores around each test.
 */
#include "base/task/sequence_manager/work_queue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/feature_list/foundation_features.h"
#include "base/feature_list/scoped_feature_list.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "base/task/sequence_manager/work_queue_test_support.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::CancellationSource;
using test::FakeTaskQueue;
using test::MakeCancellableTask;
using test::MakeDelayedTask;
using test::MakeTask;
using test::PushTask;
using test::RecordingHeapsListener;
using test::TimeAt;

// Lists the enqueue orders of the queue's tasks from front to back, so one comparison checks both
// content and order.
std::vector<uint64_t> Orders(const WorkQueue& work_queue) {
  std::vector<uint64_t> orders;
  for (const QueuedTask& task : work_queue.tasks()) orders.push_back(task.enqueue_order);
  return orders;
}

// Both queues of `queue_` join the normal priority set before each test and leave it in
// TearDown(), before any member is destroyed.
class WorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    heaps_.AddQueue(&queue_.immediate, kNormalPriority);
    heaps_.AddQueue(&queue_.delayed, kNormalPriority);
  }
  void TearDown() override {
    heaps_.RemoveQueue(&queue_.immediate);
    heaps_.RemoveQueue(&queue_.delayed);
  }

  // Reads the key of the oldest queue at normal priority, which is the queue a pop is expected
  // from; nullopt once that set is empty.
  std::optional<TaskOrderKey> TopKey() const {
    const auto oldest = heaps_.OldestQueueInSet(kNormalPriority);
    if (!oldest) return std::nullopt;
    return oldest->key;
  }

  FakeTaskQueue queue_;
  // Declared before `heaps_`, so it is built before the heaps take its address and destroyed after
  // them.
  RecordingHeapsListener listener_;
  WorkQueueHeaps heaps_{"test", &listener_};
};

// The key holds enqueue order, latest run time and sequence number, in that order: here 7, 500 us
// and 3. Before the push the delayed queue has neither a key nor a front task.
TEST_F(WorkQueueTest, FrontTaskOrderIsTheFrontKey) {
  EXPECT_FALSE(queue_.delayed.FrontTaskOrder().has_value());
  EXPECT_EQ(queue_.delayed.FrontTask(), nullptr);
  PushTask(queue_.delayed, MakeDelayedTask(7, 3, TimeAt(500)));
  const TaskOrderKey expected{7, TimeAt(500), 3};
  EXPECT_EQ(queue_.delayed.FrontTaskOrder(), expected);
  // An immediate task has no latest run time.
  PushTask(queue_.immediate, MakeTask(9));
  // MakeTask() copies the enqueue order into the sequence number, so both fields read 9.
  const TaskOrderKey immediate_key{9, MonotonicTime(), 9};
  EXPECT_EQ(queue_.immediate.FrontTaskOrder(), immediate_key);
}

// With late leeway the latest run time is run time plus leeway, 1000 + 300 = 1300 us; early leeway
// keeps it at the run time, 1000 us.
TEST_F(WorkQueueTest, LatestRunTimeAddsLateLeeway) {
  QueuedTask task = MakeDelayedTask(1, 1, TimeAt(1000));
  task.leeway = Duration::FromMicroseconds(300);
  task.delay_policy = DelayMode::kLateLeeway;
  EXPECT_EQ(task.GetOrderKey().latest_run_time, TimeAt(1300));
  task.delay_policy = DelayMode::kEarlyLeeway;
  EXPECT_EQ(task.GetOrderKey().latest_run_time, TimeAt(1000));
}

TEST_F(WorkQueueTest, BatchPusherReportsOnlyTheFirstFill) {
  {
    // The pusher reports the fill when it is destroyed at the end of this block, once for both
    // pushes.
    WorkQueueBatchPusher pusher(&queue_.delayed);
    pusher.Push(MakeTask(1));
    pusher.Push(MakeTask(2));
    // Nothing is reported before the batch closes.
    EXPECT_TRUE(listener_.filled.empty());
  }
  EXPECT_EQ(listener_.filled, (std::vector<size_t>{kNormalPriority}));
  EXPECT_TRUE(queue_.delayed.InHeap());
  // A push into a queue already in the heap reports nothing more, so the fill count stays 1.
  PushTask(queue_.delayed, MakeTask(3));
  EXPECT_EQ(listener_.filled.size(), 1u);
  EXPECT_EQ(Orders(queue_.delayed), (std::vector<uint64_t>{1, 2, 3}));
  // The heap keys the queue by its front task, the oldest, order 1.
  EXPECT_EQ(TopKey()->enqueue_order, 1u);
}

// A work queue never added to any heaps still stores pushed tasks but has nowhere to report them.
TEST_F(WorkQueueTest, PushesIntoAQueueWithoutHeapsReportNothing) {
  FakeTaskQueue detached;
  PushTask(detached.delayed, MakeTask(1));
  EXPECT_FALSE(detached.delayed.InHeap());
  EXPECT_EQ(detached.delayed.heaps(), nullptr);
  // Adding a queue that has tasks enters it into the heap at once.
  heaps_.AddQueue(&detached.delayed, kHighPriority);
  EXPECT_EQ(listener_.filled, (std::vector<size_t>{kHighPriority}));
  EXPECT_EQ(heaps_.OldestQueueInSet(kHighPriority)->work_queue, &detached.delayed);
  // Removing a queue that still holds a task leaves its set empty, which the listener hears as one
  // emptied notice.
  heaps_.RemoveQueue(&detached.delayed);
  EXPECT_EQ(listener_.emptied, (std::vector<size_t>{kHighPriority}));
  EXPECT_FALSE(detached.delayed.InHeap());
}

// Popping task 1 empties the immediate queue, so it asks the owner to drain; the fake swaps
// `incoming` into it, giving [5, 6], and the owner's trace hook runs once.
TEST_F(WorkQueueTest, PoppingTheLastImmediateTaskPullsInTheIncomingQueue) {
  PushTask(queue_.immediate, MakeTask(1));
  queue_.incoming.PushBack(MakeTask(5));
  queue_.incoming.PushBack(MakeTask(6));

  QueuedTask task = queue_.immediate.PopFromWorkQueue();
  EXPECT_EQ(task.enqueue_order, 1u);
  EXPECT_EQ(queue_.drain_count, 1);
  EXPECT_EQ(queue_.trace_count, 1);
  EXPECT_TRUE(queue_.incoming.empty());
  EXPECT_EQ(Orders(queue_.immediate), (std::vector<uint64_t>{5, 6}));
  // The entry took the new front key instead of leaving the heap.
  EXPECT_TRUE(listener_.emptied.empty());
  EXPECT_EQ(TopKey()->enqueue_order, 5u);
}

// Delayed queues do not drain: task 5 stays in `incoming`, the drain count stays 0, and the
// emptied queue leaves the heap with one notice.
TEST_F(WorkQueueTest, PoppingTheLastDelayedTaskLeavesTheHeap) {
  PushTask(queue_.delayed, MakeTask(1));
  queue_.incoming.PushBack(MakeTask(5));
  QueuedTask task = queue_.delayed.PopFromWorkQueue();
  EXPECT_EQ(task.enqueue_order, 1u);
  EXPECT_EQ(queue_.drain_count, 0);
  EXPECT_TRUE(queue_.delayed.Empty());
  EXPECT_FALSE(queue_.delayed.InHeap());
  EXPECT_EQ(listener_.emptied, (std::vector<size_t>{kNormalPriority}));
}

// Both queues are at normal priority and the immediate one holds the older task, order 1, so it is
// at the top; popping the delayed queue instead is expected to trap.
TEST_F(WorkQueueTest, PopOfAQueueNotAtTheTopTraps) {
  PushTask(queue_.immediate, MakeTask(1));
  PushTask(queue_.delayed, MakeTask(2));
  EXPECT_TRAP(queue_.delayed.PopFromWorkQueue());
}

// An empty incoming queue still calls the owner's drain but keeps the work queue out of the heap
// and the listener silent; with task 4 the drain enters the heap and reports one fill.
TEST_F(WorkQueueTest, DrainImmediateIncomingEntersTheHeapOnlyWithTasks) {
  queue_.immediate.DrainImmediateIncoming();
  EXPECT_EQ(queue_.drain_count, 1);
  EXPECT_FALSE(queue_.immediate.InHeap());
  EXPECT_TRUE(listener_.filled.empty());

  queue_.incoming.PushBack(MakeTask(4));
  queue_.immediate.DrainImmediateIncoming();
  EXPECT_TRUE(queue_.immediate.InHeap());
  EXPECT_EQ(listener_.filled, (std::vector<size_t>{kNormalPriority}));
  EXPECT_EQ(TopKey()->enqueue_order, 4u);
}

// Reinserting puts the task at the front whatever its order: 3 goes before 10 and becomes the key,
// and the second reinsert reports no fill since the queue is already in the heap.
TEST_F(WorkQueueTest, ReinsertedTaskBecomesTheFront) {
  queue_.delayed.ReinsertNonNestableTask(MakeTask(10));
  EXPECT_EQ(listener_.filled, (std::vector<size_t>{kNormalPriority}));
  EXPECT_EQ(TopKey()->enqueue_order, 10u);
  queue_.delayed.ReinsertNonNestableTask(MakeTask(3));
  EXPECT_EQ(listener_.filled.size(), 1u);
  EXPECT_EQ(TopKey()->enqueue_order, 3u);
  EXPECT_EQ(Orders(queue_.delayed), (std::vector<uint64_t>{3, 10}));
}

// Orders 1 and 2 are cancelled, 3 is live and 4 is cancelled behind it: the drop removes only 1
// and 2, leaving 4 behind the live task.
TEST_F(WorkQueueTest, DropCancelledFrontStopsAtTheFirstLiveTask) {
  CancellationSource cancelled;
  CancellationSource live;
  PushTask(queue_.delayed, MakeCancellableTask(1, cancelled));
  PushTask(queue_.delayed, MakeCancellableTask(2, cancelled));
  PushTask(queue_.delayed, MakeCancellableTask(3, live));
  PushTask(queue_.delayed, MakeCancellableTask(4, cancelled));
  cancelled.Cancel();

  EXPECT_TRUE(queue_.delayed.DropCancelledFront());
  EXPECT_EQ(Orders(queue_.delayed), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(TopKey()->enqueue_order, 3u);
  // The owner's trace hook runs once for a drop that removed tasks; a drop that removes nothing
  // returns false and does not call it.
  EXPECT_EQ(queue_.trace_count, 1);
  // Nothing more to drop at the front.
  EXPECT_FALSE(queue_.delayed.DropCancelledFront());
  EXPECT_EQ(queue_.trace_count, 1);
}

// A task whose callback was reset is dropped like a cancelled one, leaving only task 2.
TEST_F(WorkQueueTest, DropCancelledFrontTreatsAMissingCallbackAsCancelled) {
  QueuedTask empty = MakeTask(1);
  empty.task.Reset();
  PushTask(queue_.delayed, std::move(empty));
  PushTask(queue_.delayed, MakeTask(2));
  EXPECT_TRUE(queue_.delayed.DropCancelledFront());
  EXPECT_EQ(Orders(queue_.delayed), (std::vector<uint64_t>{2}));
}

// Dropping the only immediate task empties the queue, which then drains `incoming` as a pop would;
// the heap entry takes key 8 and no emptied notice is sent.
TEST_F(WorkQueueTest, DroppingEveryImmediateTaskPullsInTheIncomingQueue) {
  CancellationSource cancelled;
  PushTask(queue_.immediate, MakeCancellableTask(1, cancelled));
  queue_.incoming.PushBack(MakeTask(8));
  cancelled.Cancel();
  EXPECT_TRUE(queue_.immediate.DropCancelledFront());
  EXPECT_EQ(Orders(queue_.immediate), (std::vector<uint64_t>{8}));
  EXPECT_TRUE(listener_.emptied.empty());
  EXPECT_EQ(TopKey()->enqueue_order, 8u);
}

TEST_F(WorkQueueTest, DroppingEveryDelayedTaskLeavesTheHeapAndDestroysThem) {
  CancellationSource cancelled;
  auto tracker = std::make_shared<int>(0);
  // More than any stack buffer holds, so the buffer moves to the heap.
  for (uint64_t i = 1; i <= 40; ++i) {
    QueuedTask task = MakeTask(i);
    task.task = cancelled.MakeClosure(tracker);
    PushTask(queue_.delayed, std::move(task));
  }
  // Each of the 40 closures holds one reference to `tracker` besides the local one: 40 + 1 = 41.
  EXPECT_EQ(tracker.use_count(), 41);
  cancelled.Cancel();
  // One call drops all 40 tasks, empties the queue and takes it out of the heap.
  EXPECT_TRUE(queue_.delayed.DropCancelledFront());
  EXPECT_TRUE(queue_.delayed.Empty());
  EXPECT_FALSE(queue_.delayed.InHeap());
  EXPECT_EQ(listener_.emptied, (std::vector<size_t>{kNormalPriority}));
  // Back to 1: every dropped closure was destroyed, releasing its reference.
  EXPECT_EQ(tracker.use_count(), 1);
}

// Destroying a work queue that is still in a heap removes it: `doomed`, with the older order 1, is
// on top until its scope ends, then `survivor` moves to index 0.
TEST(WorkQueueDestructionTest, QueueStillInAHeapLeavesIt) {
  RecordingHeapsListener listener;
  WorkQueueHeaps heaps("delayed", &listener);
  FakeTaskQueue survivor;
  heaps.AddQueue(&survivor.delayed, kNormalPriority);
  PushTask(survivor.delayed, MakeTask(5));
  {
    FakeTaskQueue doomed;
    heaps.AddQueue(&doomed.delayed, kNormalPriority);
    PushTask(doomed.delayed, MakeTask(1));
    EXPECT_EQ(heaps.OldestQueueInSet(kNormalPriority)->work_queue, &doomed.delayed);
  }
  EXPECT_EQ(heaps.OldestQueueInSet(kNormalPriority)->work_queue, &survivor.delayed);
  EXPECT_EQ(survivor.delayed.heap_index(), 0u);
  // The set still holds `survivor`, so the removal sends no emptied notice; only the explicit
  // RemoveQueue() empties it.
  EXPECT_TRUE(listener.emptied.empty());
  heaps.RemoveQueue(&survivor.delayed);
  EXPECT_EQ(listener.emptied, (std::vector<size_t>{kNormalPriority}));
}

// Outside any heaps DropCancelledFront() returns false and keeps the cancelled task, so the size
// stays 1.
TEST(WorkQueueDetachedTest, DropCancelledFrontOutsideHeapsDoesNothing) {
  FakeTaskQueue queue;
  CancellationSource cancelled;
  PushTask(queue.delayed, MakeCancellableTask(1, cancelled));
  cancelled.Cancel();
  EXPECT_FALSE(queue.delayed.DropCancelledFront());
  EXPECT_EQ(queue.delayed.Size(), 1u);
}

// Restores the cached feature byte that a test changed by hand.
class DropStackCapacityTest : public ::testing::Test {
 protected:
  // Stores back the flag value read when the fixture was built, since the tests below change it by
  // hand or through feature lists.
  ~DropStackCapacityTest() override {
    base::internal::g_use_different_work_queue_capacities.store(saved_);
  }
  // Initialised during construction, before the test body runs.
  const bool saved_ = base::internal::g_use_different_work_queue_capacities.load();
};

TEST_F(DropStackCapacityTest, FollowsTheStackCapacityParameter) {
  struct Case {
    const char* param;  // Null: the parameter is absent.
    size_t expected;
  };
  // Values 4, 16, 24 and 8 are taken as given; 12, 0, -4, a non-number and an absent parameter all
  // give 8.
  const Case kCases[] = {{"4", 4}, {"16", 16}, {"24", 24}, {"8", 8},    {"12", 8},
                         {"0", 8}, {"-4", 8},  {"x", 8},   {nullptr, 8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.param == nullptr ? "absent" : c.param);
    // A fresh feature list for each case, so no earlier case's parameter carries over.
    ScopedFeatureList features;
    FeatureParams params;
    if (c.param != nullptr) params[kStackCapacityParam] = c.param;
    features.InitAndEnableFeatureWithParameters(kDifferentWorkQueueCapacities, params);
    // Enabling the feature is expected to set the cached flag that ComputeDropStackCapacity()
    // consults.
    ASSERT_TRUE(base::internal::g_use_different_work_queue_capacities.load());
    EXPECT_EQ(internal::ComputeDropStackCapacity(), c.expected);
  }
}

TEST_F(DropStackCapacityTest, DisabledFeatureIgnoresTheParameter) {
  ScopedFeatureList features;
  features.InitAndEnableFeatureWithParameters(kDifferentWorkQueueCapacities,
                                              {{kStackCapacityParam, "16"}});
  // Until the list is finished the cached byte says disabled.
  base::internal::g_use_different_work_queue_capacities.store(false);
  // With the flag false the parameter of 16 is ignored and the result is 8, so the result follows
  // the cached flag, not the feature list.
  EXPECT_EQ(internal::ComputeDropStackCapacity(), 8u);
}

// Disabling the feature outright also gives 8.
TEST(DropStackCapacityDefaultTest, IsEightWithoutTheFeature) {
  ScopedFeatureList features;
  features.InitWithFeatures({}, {&kDifferentWorkQueueCapacities});
  EXPECT_EQ(internal::ComputeDropStackCapacity(), 8u);
}

}  // namespace
}  // namespace base::sequence_manager
