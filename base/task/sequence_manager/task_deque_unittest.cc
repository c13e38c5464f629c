/*
 * Checks TaskDeque's chain of rings through its counters. It covers the ring sizes and counts as
 * pushes fill rings at either end, the freeing of emptied head rings, and the timed, slack-bounded
 * shrinking of ShrinkIfIdle(). It also covers SetCapacity(), Swap(), the destruction of tasks and
 * the traps on misuse. Tasks are told apart by enqueue_order, which is read back front to back
 * through the iterator.
 */
#include "base/task/sequence_manager/task_deque.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "base/task/sequence_manager/work_queue_test_support.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

using test::MakeTask;
using test::TimeAt;

// Walks the tasks front to back through const_iterator, which crosses rings and skips empty ones.
std::vector<uint64_t> Orders(const TaskDeque& deque) {
  std::vector<uint64_t> orders;
  for (const QueuedTask& task : deque) orders.push_back(task.enqueue_order);
  return orders;
}

// Pushes tasks numbered `first` to `last` at the back.
void PushRange(TaskDeque& deque, uint64_t first, uint64_t last) {
  for (uint64_t i = first; i <= last; ++i) deque.PushBack(MakeTask(i));
}

TEST(TaskDequeTest, RingsGrowByHalfPlusTwo) {
  TaskDeque deque;
  EXPECT_EQ(deque.Capacity(), 0u);
  EXPECT_EQ(deque.RingCount(), 0u);

  // Each ring keeps one slot free, so a ring of capacity c takes c - 1 tasks
  // before the next push appends a ring.
  const size_t kExpectedRings[] = {4, 8, 14, 23, 36, 56, 86};
  uint64_t pushed = 0;
  size_t capacity = 0;
  // capacity - RingCount() is how many tasks the chain takes. After the second ring that is 12 - 2
  // = 10, and the 11th push appends a ring of 8 + 4 + 2 = 14.
  for (size_t ring : kExpectedRings) {
    deque.PushBack(MakeTask(++pushed));
    EXPECT_EQ(deque.Capacity(), capacity + ring) << "after push " << pushed;
    capacity += ring;
    while (pushed < capacity - deque.RingCount()) deque.PushBack(MakeTask(++pushed));
    EXPECT_EQ(deque.Capacity(), capacity);
  }
  EXPECT_EQ(deque.RingCount(), 7u);
  EXPECT_EQ(deque.Size(), pushed);
  EXPECT_EQ(deque.max_size(), pushed);
}

TEST(TaskDequeTest, EdgePushesOfTheFirstRings) {
  TaskDeque deque;
  PushRange(deque, 1, 3);
  EXPECT_EQ(deque.RingCount(), 1u);
  EXPECT_EQ(deque.Capacity(), 4u);
  // Tasks 1 to 3 filled the first ring, so this push appends a ring of 4 + 2 + 2 = 8.
  deque.PushBack(MakeTask(4));
  EXPECT_EQ(deque.Capacity(), 4u + 8u);
  PushRange(deque, 5, 10);
  EXPECT_EQ(deque.RingCount(), 2u);
  // Tasks 4 to 10 are the 7 tasks the ring of 8 takes, so task 11 appends a ring of 14.
  deque.PushBack(MakeTask(11));
  EXPECT_EQ(deque.Capacity(), 4u + 8u + 14u);
  EXPECT_EQ(deque.RingCount(), 3u);
}

TEST(TaskDequeTest, PopFrontKeepsOrderAndFreesEmptiedHeadRings) {
  TaskDeque deque;
  PushRange(deque, 1, 11);  // Rings 4 (3 tasks), 8 (7 tasks), 14 (1 task).
  std::vector<uint64_t> popped;
  std::vector<size_t> rings;
  while (!deque.empty()) {
    popped.push_back(deque.Front().enqueue_order);
    deque.PopFront();
    rings.push_back(deque.RingCount());
  }
  EXPECT_EQ(popped, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Popping 3 empties the first ring and popping 10 empties the ring of 8, so both are freed. The
  // ring of 14 stays once empty because nothing follows it.
  EXPECT_EQ(rings, (std::vector<size_t>{3, 3, 2, 2, 2, 2, 2, 2, 2, 1, 1}));
  // The last ring stays for the next push.
  EXPECT_EQ(deque.Capacity(), 14u);
}

TEST(TaskDequeTest, PushFrontAddsASmallRingInFront) {
  TaskDeque deque;
  deque.PushFront(MakeTask(3));
  EXPECT_EQ(deque.Capacity(), 4u);
  // In the first ring, task 3 sits in slot 0 and task 2 in slot 3; task 4 then takes slot 1,
  // leaving slot 2 as the one empty slot.
  deque.PushFront(MakeTask(2));
  deque.PushBack(MakeTask(4));
  EXPECT_EQ(deque.RingCount(), 1u);  // The first ring is full now.
  deque.PushFront(MakeTask(1));
  EXPECT_EQ(deque.RingCount(), 2u);
  EXPECT_EQ(deque.Capacity(), 8u);
  deque.PushBack(MakeTask(5));  // The tail ring is full: a ring of 8.
  EXPECT_EQ(deque.Capacity(), 16u);
  // The front ring holds task 1, the first ring holds 2 to 4, and the last ring holds 5.
  EXPECT_EQ(Orders(deque), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(deque.Front().enqueue_order, 1u);
}

TEST(TaskDequeTest, ShrinkIfIdleFollowsTheRecentMaximum) {
  struct Case {
    size_t capacity;
    size_t expected_capacity;
  };
  // Maximum 10 needs 11 slots; shrinking needs 11 + 16 below the capacity.
  const Case kCases[] = {{40, 11}, {28, 11}, {27, 27}, {20, 20}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.capacity);
    TaskDeque deque;
    // On an empty deque, SetCapacity() only makes one ring of that size.
    deque.SetCapacity(c.capacity);
    PushRange(deque, 1, 10);
    for (int i = 0; i < 7; ++i) deque.PopFront();
    EXPECT_EQ(deque.max_size(), 10u);

    deque.ShrinkIfIdle(TimeAt(1'000'000));
    EXPECT_EQ(deque.Capacity(), c.expected_capacity);
    EXPECT_EQ(deque.RingCount(), 1u);
    // The maximum is reset to the current size whether or not storage shrinks.
    EXPECT_EQ(deque.max_size(), 3u);
    EXPECT_EQ(Orders(deque), (std::vector<uint64_t>{8, 9, 10}));
    const bool shrunk = c.expected_capacity != c.capacity;
    EXPECT_EQ(deque.next_resize_time(), shrunk ? TimeAt(6'000'000) : MonotonicTime());
  }
}

TEST(TaskDequeTest, ShrinkIfIdleGivesMemoryBackAtMostOncePerInterval) {
  TaskDeque deque;
  PushRange(deque, 1, 60);
  for (int i = 0; i < 60; ++i) deque.PopFront();
  const MonotonicTime start = TimeAt(50'000'000);
  // Popping freed every ring but the last (36). The maximum of 60 needs 61
  // slots, so nothing shrinks, but the check resets the maximum.
  deque.ShrinkIfIdle(start);
  EXPECT_EQ(deque.max_size(), 0u);
  EXPECT_EQ(deque.next_resize_time(), MonotonicTime());
  // With the maximum at 0, the need is kInitialCapacity, 4. Since 4 + 16 is below 36, the deque
  // shrinks and the interval starts.
  deque.ShrinkIfIdle(start);
  EXPECT_EQ(deque.Capacity(), 4u);
  EXPECT_EQ(deque.next_resize_time(), start + Duration::FromMicroseconds(5'000'000));

  // Grow again; within the interval nothing is given back, not even the
  // maximum reset.
  PushRange(deque, 61, 100);
  for (int i = 0; i < 40; ++i) deque.PopFront();
  // Rings of 4, 8, 14 and 23 took the 40 tasks. Popping all of them frees every ring but the one
  // of 23.
  const size_t grown = deque.Capacity();
  ASSERT_GT(grown, 4u + 16u);
  // One microsecond short of the interval, the call returns before it touches the maximum.
  deque.ShrinkIfIdle(start + Duration::FromMicroseconds(4'999'999));
  EXPECT_EQ(deque.Capacity(), grown);
  EXPECT_EQ(deque.max_size(), 40u);

  // 41 + 16 is not below 23, so nothing shrinks, but the maximum drops to 0.
  deque.ShrinkIfIdle(start + Duration::FromMicroseconds(5'000'000));
  EXPECT_EQ(deque.Capacity(), grown);  // The maximum of 40 still counts...
  deque.ShrinkIfIdle(start + Duration::FromMicroseconds(5'000'000));
  EXPECT_EQ(deque.Capacity(), 4u);  // ...until the next check.
}

TEST(TaskDequeTest, ShrinkIfIdleWithoutRingsDoesNothing) {
  TaskDeque deque;
  // Both overloads return at once when there are no rings, and this one never reads the clock.
  deque.ShrinkIfIdle();
  deque.ShrinkIfIdle(TimeAt(10));
  EXPECT_EQ(deque.Capacity(), 0u);
  EXPECT_EQ(deque.next_resize_time(), MonotonicTime());
}

TEST(TaskDequeTest, SetCapacityMovesTasksIntoOneRing) {
  TaskDeque deque;
  deque.PushFront(MakeTask(2));
  deque.PushFront(MakeTask(1));
  PushRange(deque, 3, 20);
  deque.PushFront(MakeTask(0));
  // The rings are 4 (task 0), 4 (tasks 1 to 3), 8 (tasks 4 to 10) and 14 (tasks 11 to 20).
  ASSERT_GT(deque.RingCount(), 2u);
  // 21 tasks fill a ring of 22 exactly.
  deque.SetCapacity(22);
  EXPECT_EQ(deque.RingCount(), 1u);
  EXPECT_EQ(deque.Capacity(), 22u);
  EXPECT_EQ(deque.Size(), 21u);
  std::vector<uint64_t> expected;
  for (uint64_t i = 0; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(Orders(deque), expected);
  // The ring is full; the next push appends a ring.
  deque.PushBack(MakeTask(21));
  // The appended ring has 22 + 11 + 2 = 35 slots.
  EXPECT_EQ(deque.RingCount(), 2u);
}

TEST(TaskDequeTest, SetCapacityNotAboveTheSizeTraps) {
  TaskDeque deque;
  PushRange(deque, 1, 4);
  // A ring of 4 holds only 3 tasks, so CHECK(capacity > size_) fails with 4 tasks.
  EXPECT_TRAP(deque.SetCapacity(4));
}

TEST(TaskDequeTest, SwapExchangesEverything) {
  TaskDeque a;
  TaskDeque b;
  PushRange(a, 1, 30);
  // Leaves task 30 alone in the ring of 23; the first check below needs 31 + 16 slots, which is
  // not below 23, so it only resets the maximum.
  for (int i = 0; i < 29; ++i) a.PopFront();
  a.ShrinkIfIdle(TimeAt(7));  // Resets the maximum to 1.
  a.ShrinkIfIdle(TimeAt(7));  // Shrinks to 4 slots.
  b.PushBack(MakeTask(100));
  const size_t a_capacity = a.Capacity();

  a.Swap(b);
  EXPECT_EQ(Orders(a), (std::vector<uint64_t>{100}));
  EXPECT_EQ(a.max_size(), 1u);
  EXPECT_EQ(a.next_resize_time(), MonotonicTime());
  EXPECT_EQ(Orders(b), (std::vector<uint64_t>{30}));
  // b now owns a's shrunk ring, and a owns b's single ring with b's unset resize time.
  EXPECT_EQ(b.Capacity(), a_capacity);
  EXPECT_EQ(b.max_size(), 1u);
  EXPECT_EQ(b.next_resize_time(), TimeAt(7) + TaskDeque::kShrinkInterval);
}

TEST(TaskDequeTest, DestructionAndPopDestroyTheTasks) {
  auto tracker = std::make_shared<int>(0);
  {
    TaskDeque deque;
    for (uint64_t i = 1; i <= 20; ++i) deque.PushBack(MakeTask(i, tracker));
    deque.PushFront(MakeTask(0, tracker));
    // One reference is held here and one by each of the 21 queued tasks.
    EXPECT_EQ(tracker.use_count(), 22);
    deque.PopFront();
    EXPECT_EQ(tracker.use_count(), 21);
  }
  // Destroying the deque released the remaining 20 tasks across all of its rings.
  EXPECT_EQ(tracker.use_count(), 1);
}

TEST(TaskDequeTest, EmptyFrontTraps) {
  TaskDeque deque;
  // With no rings at all, CHECK(size_ > 0) traps before head_ is read.
  EXPECT_TRAP(deque.PopFront());
}

}  // namespace
}  // namespace base::sequence_manager
