/*
 * Tests the key order (priority, then fewer workers, then earlier ready time), pop order together
 * with the per-priority counts and index bookkeeping, re-sorting after a key change in both
 * directions, and the trap on an out-of-range priority.
 */
#include "base/task/thread_pool/priority_queue.h"

#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/sequence.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A time `ms` milliseconds from the zero time; negative values give times before it.
MonotonicTime At(int64_t ms) { return MonotonicTime() + Duration::FromMilliseconds(ms); }

// A parallel sequence with no task runner, used only as a queue entry.
RefPtr<Sequence> MakeSequence(TaskPriority priority) {
  return MakeRefCounted<Sequence>(TaskOptions(priority, ShutdownBehavior::kBlockShutdown), nullptr,
                                  WorkSourceMode::kParallel);
}

// Each case checks both directions, so equal keys and reversed pairs are covered.
TEST(TaskSourceSortKeyTest, IsLowerThan) {
  const TaskPriority kLow = TaskPriority::kBestEffort;
  const TaskPriority kHigh = TaskPriority::kBlocking;
  const struct {
    TaskSourceSortKey a;
    TaskSourceSortKey b;
    bool a_lower;
    bool b_lower;
  } kCases[] = {
      // Priority decides first, even against fewer workers and an earlier time.
      {{kLow, 0, At(0)}, {kHigh, 5, At(9)}, true, false},
      // Then more workers sort lower.
      {{kHigh, 2, At(0)}, {kHigh, 1, At(9)}, true, false},
      // Then the later ready time sorts lower.
      {{kHigh, 1, At(9)}, {kHigh, 1, At(3)}, true, false},
      // Equal keys: neither.
      {{kHigh, 1, At(3)}, {kHigh, 1, At(3)}, false, false},
      // Signed times: a time before the origin is earlier.
      {{kLow, 0, At(-5)}, {kLow, 0, At(5)}, false, true},
  };
  for (const auto& test : kCases) {
    EXPECT_EQ(test.a.IsLowerThan(test.b), test.a_lower);
    EXPECT_EQ(test.b.IsLowerThan(test.a), test.b_lower);
  }
}

// The expected ranks follow the key order. Blocking with 0 workers at 50 ms beats blocking with 1
// worker at 0 ms, because fewer workers count before time. Visible goes 0 workers at 10 ms, then
// at 20 ms, then 1 worker, then 3 workers. Best effort goes 0 ms, then 90 ms.
TEST(PriorityQueueTest, PopsBestFirstAndKeepsCountsAndIndices) {
  PriorityQueue queue;
  const struct {
    TaskPriority priority;
    uint8_t workers;
    int64_t ready_ms;
    int rank;  // Position in the pop order.
  } kEntries[] = {
      {TaskPriority::kVisible, 0, 20, 3},    {TaskPriority::kBestEffort, 0, 0, 6},
      {TaskPriority::kBlocking, 1, 0, 1},    {TaskPriority::kVisible, 0, 10, 2},
      {TaskPriority::kBlocking, 0, 50, 0},   {TaskPriority::kVisible, 1, 0, 4},
      {TaskPriority::kBestEffort, 0, 90, 7}, {TaskPriority::kVisible, 3, 0, 5},
  };
  std::vector<RefPtr<Sequence>> by_rank(std::size(kEntries));
  for (const auto& entry : kEntries) {
    RefPtr<Sequence> sequence = MakeSequence(entry.priority);
    // Stores each sequence at its expected pop position, so the pop loop can compare by index.
    by_rank[entry.rank] = sequence;
    queue.Push(AdmittedSource(sequence, nullptr),
               {entry.priority, entry.workers, At(entry.ready_ms)});
  }
  EXPECT_EQ(queue.CountWithPriority(TaskPriority::kBestEffort), 2u);
  EXPECT_EQ(queue.CountWithPriority(TaskPriority::kVisible), 4u);
  EXPECT_EQ(queue.CountWithPriority(TaskPriority::kBlocking), 2u);
  for (const RefPtr<Sequence>& sequence : by_rank) {
    EXPECT_NE(sequence->immediate_queue_index(), WorkSource::kNotQueued);
  }

  for (size_t rank = 0; rank < by_rank.size(); ++rank) {
    ASSERT_FALSE(queue.IsEmpty());
    // The key is read before popping and must match the popped source's own priority.
    const TaskPriority top_priority = queue.TopSortKey().priority;
    AdmittedSource top = queue.PopTop();
    EXPECT_EQ(top.get(), by_rank[rank].get()) << "rank " << rank;
    EXPECT_EQ(top->immediate_queue_index(), WorkSource::kNotQueued);
    EXPECT_EQ(top_priority, top->priority());
    // Every source still queued knows where it is.
    for (size_t later = rank + 1; later < by_rank.size(); ++later) {
      EXPECT_NE(by_rank[later]->immediate_queue_index(), WorkSource::kNotQueued);
    }
  }
  EXPECT_TRUE(queue.IsEmpty());
  for (TaskPriority priority :
       {TaskPriority::kBestEffort, TaskPriority::kVisible, TaskPriority::kBlocking}) {
    EXPECT_EQ(queue.CountWithPriority(priority), 0u);
  }
}

// Six visible sources with ready times 0 to 5 ms, so source 0 starts at the top. Source 0 drops to
// best effort and sinks; source 4 rises to blocking. The pop order becomes 4, 1, 2, 3, 5, 0, and
// the counts move accordingly.
TEST(PriorityQueueTest, UpdateSortKeyMovesSourcesBothWays) {
  PriorityQueue queue;
  std::vector<RefPtr<Sequence>> sequences;
  for (int i = 0; i < 6; ++i) {
    sequences.push_back(MakeSequence(TaskPriority::kVisible));
    queue.Push(AdmittedSource(sequences.back(), nullptr), {TaskPriority::kVisible, 0, At(i)});
  }
  // The best source falls to the bottom, a low one rises to the top.
  queue.UpdateSortKey(*sequences[0], {TaskPriority::kBestEffort, 0, At(0)});
  queue.UpdateSortKey(*sequences[4], {TaskPriority::kBlocking, 0, At(4)});
  EXPECT_EQ(queue.CountWithPriority(TaskPriority::kVisible), 4u);
  EXPECT_EQ(queue.CountWithPriority(TaskPriority::kBestEffort), 1u);
  EXPECT_EQ(queue.CountWithPriority(TaskPriority::kBlocking), 1u);

  const int kExpected[] = {4, 1, 2, 3, 5, 0};
  for (int index : kExpected) EXPECT_EQ(queue.PopTop().get(), sequences[index].get());

  // A source that is not queued is left alone.
  queue.UpdateSortKey(*sequences[0], {TaskPriority::kBlocking, 0, At(0)});
  // Source 0 is `kNotQueued` after its pop, so the update above changed neither the heap nor any
  // count.
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.CountWithPriority(TaskPriority::kBlocking), 0u);
}

// 3 is outside the priority array, so `CounterOf`'s CHECK traps inside `Push`.
TEST(PriorityQueueTest, PriorityOutOfRangeTraps) {
  EXPECT_TRAP({
    PriorityQueue queue;
    queue.Push(AdmittedSource(MakeSequence(TaskPriority::kVisible), nullptr),
               {static_cast<TaskPriority>(3), 0, At(0)});
  });
}

}  // namespace
}  // namespace base
