/*
 * Tests WorkQueueHeaps through real WorkQueues owned by FakeTaskQueues. Tasks go in through
 * WorkQueueBatchPusher or PushTask and come out through PopFromWorkQueue, so each heap update is
 * driven by the work queue itself. The fixture registers six delayed work queues at
 * kNormalPriority, and a RecordingHeapsListener collects the filled and emptied priorities. The
 * cases cover pop order across queues, key comparison, removal and key changes, separate
 * priorities, destroyed sets and traps on bad input.
 */
#include "base/task/sequence_manager/work_queue_sets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/task/sequence_manager/work_queue.h"
#include "base/task/sequence_manager/work_queue_test_support.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::FakeTaskQueue;
using test::MakeDelayedTask;
using test::MakeTask;
using test::PushTask;
using test::RecordingHeapsListener;
using test::TimeAt;

class WorkQueueHeapsTest : public ::testing::Test {
 protected:
  static constexpr size_t kQueueCount = 6;

  void SetUp() override {
    for (auto& queue : queues_) {
      queue = std::make_unique<FakeTaskQueue>();
      // The queues are empty here, so AddQueue only attaches them; each enters the heap on its
      // first push.
      heaps_.AddQueue(&queue->delayed, kNormalPriority);
    }
  }
  void TearDown() override {
    // heaps_ is declared last and is destroyed before queues_; removing first detaches every queue
    // while the sets still exist.
    for (auto& queue : queues_) heaps_.RemoveQueue(&queue->delayed);
  }

  WorkQueue& Delayed(size_t i) { return queues_[i]->delayed; }

  // Takes the oldest task of the heap of `priority` until it is empty.
  std::vector<uint64_t> DrainInOrder(size_t priority) {
    std::vector<uint64_t> orders;
    while (auto oldest = heaps_.OldestQueueInSet(priority)) {
      // The key held in the heap must match the queue's current front, and the top entry's
      // written-back index must be 0.
      EXPECT_EQ(oldest->key, oldest->work_queue->FrontTaskOrder());
      EXPECT_EQ(oldest->work_queue->heap_index(), 0u);
      orders.push_back(oldest->work_queue->PopFromWorkQueue().enqueue_order);
    }
    return orders;
  }

  std::array<std::unique_ptr<FakeTaskQueue>, kQueueCount> queues_;
  RecordingHeapsListener listener_;
  WorkQueueHeaps heaps_{"delayed", &listener_};
};

TEST_F(WorkQueueHeapsTest, OldestFrontTaskAcrossQueuesComesFirst) {
  // Interleaved enqueue orders spread over the queues.
  const std::vector<std::vector<uint64_t>> kTasks = {{5, 17, 30}, {2, 3, 40},     {11, 12, 13, 14},
                                                     {1, 50},     {8, 9, 22, 23}, {4, 31}};
  for (size_t i = 0; i < kQueueCount; ++i) {
    // Each pusher's destructor, at the end of its iteration, inserts its queue; only the first of
    // the six finds the heap empty, so one filled notification is recorded.
    WorkQueueBatchPusher pusher(&Delayed(i));
    for (uint64_t order : kTasks[i]) pusher.Push(MakeTask(order));
  }
  EXPECT_EQ(listener_.filled, (std::vector<size_t>{kNormalPriority}));
  EXPECT_EQ(heaps_.OldestQueueInSet(kNormalPriority)->work_queue, &Delayed(3));

  // The merge of all six lists, which needs the heap to reorder after every pop as a queue's next
  // task becomes its key.
  const std::vector<uint64_t> expected = {1,  2,  3,  4,  5,  8,  9,  11, 12,
                                          13, 14, 17, 22, 23, 30, 31, 40, 50};
  EXPECT_EQ(DrainInOrder(kNormalPriority), expected);
  EXPECT_EQ(listener_.emptied, (std::vector<size_t>{kNormalPriority}));
  EXPECT_TRUE(heaps_.IsPriorityEmpty(kNormalPriority));
  for (size_t i = 0; i < kQueueCount; ++i) EXPECT_FALSE(Delayed(i).InHeap());
}

TEST_F(WorkQueueHeapsTest, KeysCompareByEnqueueOrderThenRunTimeThenSequence) {
  // One batch of delayed tasks shares an enqueue order.
  PushTask(Delayed(0), MakeDelayedTask(9, 4, TimeAt(300)));
  PushTask(Delayed(1), MakeDelayedTask(9, 7, TimeAt(200)));
  PushTask(Delayed(2), MakeDelayedTask(9, 2, TimeAt(200)));
  PushTask(Delayed(3), MakeDelayedTask(10, 1, TimeAt(100)));
  PushTask(Delayed(4), MakeDelayedTask(8, 99, TimeAt(900)));
  std::vector<const WorkQueue*> order;
  while (auto oldest = heaps_.OldestQueueInSet(kNormalPriority)) {
    order.push_back(oldest->work_queue);
    oldest->work_queue->PopFromWorkQueue();
  }
  // Delayed(4) leads on its first argument, 8, and Delayed(3) comes last on 10 despite the
  // earliest time. Among the 9s, time 200 precedes 300 although Delayed(0)'s second argument, 4,
  // is below Delayed(1)'s 7; the tie at 200 goes to the second argument, 2 before 7.
  EXPECT_EQ(order, (std::vector<const WorkQueue*>{&Delayed(4), &Delayed(2), &Delayed(1),
                                                  &Delayed(0), &Delayed(3)}));
}

TEST_F(WorkQueueHeapsTest, RemovingAndChangingEntriesKeepsTheOrder) {
  // Keys 10 to 60 rise with insertion, so nothing moves up and Delayed(i) sits at index i.
  for (size_t i = 0; i < kQueueCount; ++i) PushTask(Delayed(i), MakeTask(10 * (i + 1)));
  // Out of the middle.
  const size_t removed_index = Delayed(2).heap_index();
  // Erasing index 2 moves the last entry, Delayed(5) with 60, into it; its parent at 0 holds 10,
  // so it sinks, and with five entries it has no children and stays at 2.
  heaps_.RemoveQueue(&Delayed(2));
  EXPECT_FALSE(Delayed(2).InHeap());
  EXPECT_EQ(Delayed(2).heaps(), nullptr);
  EXPECT_NE(removed_index, WorkQueue::kInvalidHeapIndex);
  // A reinserted task moves its queue up to the top.
  Delayed(5).ReinsertNonNestableTask(MakeTask(1));
  EXPECT_EQ(heaps_.OldestQueueInSet(kNormalPriority)->work_queue, &Delayed(5));

  // After the pop, Delayed(5)'s remaining 60 replaces its top entry and sinks; 30 is absent
  // because Delayed(2) left the sets with its task.
  EXPECT_EQ(DrainInOrder(kNormalPriority), (std::vector<uint64_t>{1, 10, 20, 40, 50, 60}));
  EXPECT_EQ(Delayed(2).Size(), 1u);
  heaps_.AddQueue(&Delayed(2), kNormalPriority);  // Put back for TearDown.
}

TEST_F(WorkQueueHeapsTest, EachPriorityHasItsOwnHeap) {
  // Both queues are still empty, so removing them touches no heap and records no emptied priority.
  heaps_.RemoveQueue(&Delayed(0));
  heaps_.RemoveQueue(&Delayed(1));
  heaps_.AddQueue(&Delayed(0), kHighestPriority);
  heaps_.AddQueue(&Delayed(1), kBestEffortPriority);
  PushTask(Delayed(0), MakeTask(5));
  PushTask(Delayed(1), MakeTask(1));
  PushTask(Delayed(2), MakeTask(3));
  EXPECT_EQ(listener_.filled,
            (std::vector<size_t>{kHighestPriority, kBestEffortPriority, kNormalPriority}));
  EXPECT_EQ(heaps_.OldestQueueInSet(kHighestPriority)->work_queue, &Delayed(0));
  EXPECT_EQ(heaps_.OldestQueueInSet(kBestEffortPriority)->work_queue, &Delayed(1));
  // Delayed(1) holds the smallest key, 1, yet it tops only its own priority's heap; keys of
  // different priorities are never compared.
  EXPECT_EQ(heaps_.OldestQueueInSet(kNormalPriority)->work_queue, &Delayed(2));
  EXPECT_TRUE(heaps_.IsPriorityEmpty(kControlPriority));
  EXPECT_FALSE(heaps_.OldestQueueInSet(kLowPriority).has_value());

  // Removing a queue that holds a task erases its entry and empties the best-effort heap.
  heaps_.RemoveQueue(&Delayed(1));
  EXPECT_EQ(listener_.emptied, (std::vector<size_t>{kBestEffortPriority}));
}

TEST_F(WorkQueueHeapsTest, ManyQueuesComeOutInKeyOrder) {
  // Larger heaps exercise every move. Two keys per queue from a permutation
  // of 1..60 (37 generates the units modulo 61), each queue's pair sorted.
  std::vector<std::unique_ptr<FakeTaskQueue>> queues(30);
  RecordingHeapsListener listener;
  WorkQueueHeaps heaps("immediate", &listener);
  std::vector<uint64_t> expected;
  uint64_t value = 7;
  for (auto& queue : queues) {
    queue = std::make_unique<FakeTaskQueue>();
    heaps.AddQueue(&queue->immediate, kLowPriority);
    // Example: 7 · 37 = 259 ≡ 15 and 15 · 37 = 555 ≡ 6 (mod 61), so the first queue gets 6, then
    // 15.
    const uint64_t a = value = (value * 37) % 61;
    const uint64_t b = value = (value * 37) % 61;
    WorkQueueBatchPusher pusher(&queue->immediate);
    // The smaller key goes in first and becomes the queue's front, which the fully sorted pop
    // order depends on.
    pusher.Push(MakeTask(std::min(a, b)));
    pusher.Push(MakeTask(std::max(a, b)));
    expected.push_back(a);
    expected.push_back(b);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<uint64_t> orders;
  while (auto oldest = heaps.OldestQueueInSet(kLowPriority)) {
    orders.push_back(oldest->work_queue->PopFromWorkQueue().enqueue_order);
  }
  EXPECT_EQ(orders, expected);
  // The heap stays non-empty from the first insert to the last pop, so each notification happens
  // once.
  EXPECT_EQ(listener.filled, (std::vector<size_t>{kLowPriority}));
  EXPECT_EQ(listener.emptied, (std::vector<size_t>{kLowPriority}));
  for (auto& queue : queues) heaps.RemoveQueue(&queue->immediate);
}

TEST_F(WorkQueueHeapsTest, DestroyedHeapsMarkTheirQueuesOutOfHeap) {
  // Declared outside the inner scope so that the queue outlives the sets.
  FakeTaskQueue queue;
  {
    RecordingHeapsListener listener;
    WorkQueueHeaps heaps("delayed", &listener);
    heaps.AddQueue(&queue.delayed, kNormalPriority);
    PushTask(queue.delayed, MakeTask(1));
    EXPECT_TRUE(queue.delayed.InHeap());
  }
  // WorkQueueHeap's destructor cleared the index, so the queue's destructor later skips
  // RemoveQueue on the destroyed sets.
  EXPECT_FALSE(queue.delayed.InHeap());
}

TEST_F(WorkQueueHeapsTest, BadPrioritiesAndMissingFrontTasksTrap) {
  FakeTaskQueue queue;
  // Adding an empty queue does not reach a heap, so any priority passes.
  heaps_.AddQueue(&queue.delayed, 9);
  heaps_.RemoveQueue(&queue.delayed);
  // Outside any sets, the push notifies nothing; with a front task now present, the next AddQueue
  // reaches HeapFor.
  PushTask(queue.delayed, MakeTask(1));
  EXPECT_TRAP(heaps_.AddQueue(&queue.delayed, kQueuePriorityCount));
  EXPECT_TRAP(heaps_.OldestQueueInSet(kQueuePriorityCount));
  EXPECT_TRAP(heaps_.IsPriorityEmpty(kQueuePriorityCount));

  FakeTaskQueue empty;
  heaps_.AddQueue(&empty.delayed, kNormalPriority);
  // The queue has no front task, so the CHECK on its key traps.
  EXPECT_TRAP(heaps_.FirstTaskPushed(&empty.delayed));
  heaps_.RemoveQueue(&empty.delayed);
}

}  // namespace
}  // namespace base::sequence_manager
