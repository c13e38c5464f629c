/*
 * Checks the activity scopes against fakes that keep pushed records in a vector. It tests that
 * scopes record nothing without a tracker or a thread stack, and that nested scopes push their
 * records and pop them in reverse order.
 */
#include "base/debug/activity_tracker.h"

#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Keeps the pushed activities.
class FakeThreadTracker : public ThreadActivityTracker {
 public:
  uint32_t PushActivity(const ActivityRecord& record) override {
    records.push_back(record);
    // Returns the depth before the push, so the first record gets index 0.
    return depth++;
  }
  void PopActivity(uint32_t index) override {
    --depth;
    // Fails unless pops come in reverse order of pushes.
    EXPECT_EQ(index, depth);
    records.pop_back();
  }
  uint32_t StackDepth() const override { return depth; }

  uint32_t depth = 0;
  std::vector<ActivityRecord> records;
};

class FakeTracker : public ActivityTracker {
 public:
  ThreadActivityTracker* GetTrackerForCurrentThread() override {
    // With give_thread false the scope finds no stack and keeps its tracker null.
    return give_thread ? &thread : nullptr;
  }
  void RecordLogMessage(StringSpan) override {}

  bool give_thread = true;
  FakeThreadTracker thread;
};

TEST(ActivityTrackerTest, ScopesDoNothingWithoutTracker) {
  // Relies on the other tests removing their tracker at their end.
  ASSERT_EQ(ActivityTracker::Get(), nullptr);
  GenericActivityScope scope(1, 2, 3);
  EXPECT_FALSE(scope.IsRecorded());
}

TEST(ActivityTrackerTest, ScopesPushTheirRecordAndPopIt) {
  FakeTracker tracker;
  ActivityTracker::Set(&tracker);
  int lock_stand_in = 0;
  const auto* lock = reinterpret_cast<const Lock*>(&lock_stand_in);
  {
    LockAcquireActivityScope lock_scope(lock);
    EXPECT_TRUE(lock_scope.IsRecorded());
    {
      GenericActivityScope generic(0x13, 7, -1);
      ASSERT_EQ(tracker.thread.records.size(), 2u);
      const ActivityRecord& record = tracker.thread.records[1];
      // 0x13 keeps only its low bits 3 beside 0xF0, and info -1 fills the low 32 bits with ones
      // beneath id 7.
      EXPECT_EQ(record.type, 0xF3);
      EXPECT_EQ(record.data, 0x00000007FFFFFFFFull);
      EXPECT_NE(record.program_counter, nullptr);
    }
    ASSERT_EQ(tracker.thread.records.size(), 1u);
    EXPECT_EQ(tracker.thread.records[0].type, kActivityLockAcquire);
    EXPECT_EQ(tracker.thread.records[0].data, reinterpret_cast<uintptr_t>(lock));
  }
  EXPECT_EQ(tracker.thread.depth, 0u);

  int marker = 0;
  const CodeLocation posted_from("f", "file.cc", 3, &marker);
  {
    TaskRunActivityScope task(posted_from, 42);
    ASSERT_EQ(tracker.thread.records.size(), 1u);
    EXPECT_EQ(tracker.thread.records[0].type, kActivityTaskRun);
    EXPECT_EQ(tracker.thread.records[0].origin, &marker);
    EXPECT_EQ(tracker.thread.records[0].data, 42u);
  }
  ActivityTracker::Set(nullptr);
}

TEST(ActivityTrackerTest, ThreadWithoutStackRecordsNothing) {
  FakeTracker tracker;
  tracker.give_thread = false;
  ActivityTracker::Set(&tracker);
  {
    EventWaitActivityScope scope(nullptr);
    EXPECT_FALSE(scope.IsRecorded());
  }
  // The fake stack was never touched because the scope had no stack.
  EXPECT_EQ(tracker.thread.depth, 0u);
  ActivityTracker::Set(nullptr);
}

}  // namespace
}  // namespace base
