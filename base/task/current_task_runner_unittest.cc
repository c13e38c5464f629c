/*
 * Tests how runners, stamps, value maps and the sequence manager are published for the calling
 * thread. Each test opens a scope or setter, checks the getters on the calling thread and on a
 * fresh std::thread, then checks that ending the scope withdraws what it published. IdleRunner
 * counts live instances in a static, so a test can confirm that a scope released the runner it
 * held. The static counter and g_destroyed are shared by every test here, so those checks rely on
 * the tests running one at a time.
 */
#include "base/task/current_task_runner.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/task/current_thread.h"
#include "base/task/sequence_local_value_map.h"
#include "base/task/sequence_stamp.h"
#include "base/test/exit_code.h"
#include "base/test/task_test_helpers.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A runner that only exists; these tests never post.
class IdleRunner : public test::IdleSingleThreadTaskRunner {
 public:
  // Counts runners made by MakeIdleRunner and not yet destroyed. A value of 0 at the end of a test
  // means each scope dropped its reference.
  static int live;

 private:
  // The destructor is private, so the only way to destroy an IdleRunner is through the RefPtr
  // count reaching zero.
  friend class RefPtr<IdleRunner>;
  ~IdleRunner() override { --live; }
};

int IdleRunner::live = 0;

// Increments live before it builds the runner. A runner made with MakeRefCounted directly would
// decrement live on destruction with no matching increment.
RefPtr<IdleRunner> MakeIdleRunner() {
  ++IdleRunner::live;
  return MakeRefCounted<IdleRunner>();
}

TEST(CurrentTaskRunnerTest, ThreadScopePublishesBothRunnersAndHoldsThem) {
  EXPECT_FALSE(HasCurrentThreadTaskRunner());
  {
    RefPtr<IdleRunner> runner = MakeIdleRunner();
    // Taken before the next line hands runner to the scope, so the test can still compare
    // addresses afterwards.
    IdleRunner* const raw = runner.get();
    CurrentThreadTaskRunnerScope scope(std::move(runner));
    // The scope is now the runner's only owner, so exactly one runner is live.
    EXPECT_EQ(IdleRunner::live, 1);
    EXPECT_TRUE(HasCurrentThreadTaskRunner());
    EXPECT_EQ(GetCurrentThreadTaskRunner().get(), raw);
    EXPECT_EQ(GetCurrentSequenceTaskRunner().get(), raw);
    // A new thread sees no runner even while the scope is open, because publication is per thread.
    std::thread([] { EXPECT_FALSE(HasCurrentThreadTaskRunner()); }).join();
  }
  // Leaving the block destroyed the scope, which dropped the last reference. The destructor ran
  // and brought live back to 0.
  EXPECT_EQ(IdleRunner::live, 0);
  EXPECT_FALSE(HasCurrentThreadTaskRunner());
}

TEST(CurrentTaskRunnerTest, SequenceScopeLeavesTheThreadRunnerUnset) {
  {
    EXPECT_FALSE(HasCurrentSequenceTaskRunner());
    // The RefPtr returned by MakeIdleRunner goes straight into the scope, so the scope is its only
    // owner.
    CurrentSequenceTaskRunnerScope scope(MakeIdleRunner());
    EXPECT_EQ(GetCurrentSequenceTaskRunner().get(), scope.runner());
    EXPECT_TRUE(HasCurrentSequenceTaskRunner());
    // A sequence scope publishes only the sequence runner. The thread scope in the previous test
    // published both.
    EXPECT_FALSE(HasCurrentThreadTaskRunner());
  }
  EXPECT_FALSE(HasCurrentSequenceTaskRunner());
  EXPECT_EQ(IdleRunner::live, 0);
}

// With nothing published, each getter traps rather than returning null. The last case shows that a
// scope which has already ended leaves no runner behind.
TEST(CurrentTaskRunnerTest, GettingAMissingRunnerTraps) {
  EXPECT_TRAP(GetCurrentSequenceTaskRunner());
  EXPECT_TRAP(GetCurrentThreadTaskRunner());
  EXPECT_TRAP({
    { CurrentSequenceTaskRunnerScope scope(MakeIdleRunner()); }
    GetCurrentSequenceTaskRunner();
  });
}

TEST(SequenceStampTest, TaskScopePublishesStampsUntilItEnds) {
  const SequenceStamp sequence = SequenceStamp::Create();
  EXPECT_TRUE(sequence.IsValid());
  // The test expects later calls to Create to return larger values; here the second call's value
  // exceeds the first's.
  EXPECT_GT(SequenceStamp::Create().value(), sequence.value());
  EXPECT_FALSE(SequenceStamp::GetForCurrentThread().IsValid());
  EXPECT_FALSE(TaskStamp::GetForCurrentThread().IsValid());

  // Declared outside the scope so that the first task's stamp survives the scope's end and can be
  // compared with the second run's stamp.
  TaskStamp first_task;
  {
    TaskScope scope(sequence);
    EXPECT_EQ(SequenceStamp::GetForCurrentThread(), sequence);
    first_task = TaskStamp::GetForCurrentThread();
    EXPECT_TRUE(first_task.IsValid());
    // Another thread sees no sequence stamp even while this thread's scope is open.
    std::thread([] { EXPECT_FALSE(SequenceStamp::GetForCurrentThread().IsValid()); }).join();
  }
  // Ending the scope withdraws both the sequence stamp and the task stamp.
  EXPECT_FALSE(SequenceStamp::GetForCurrentThread().IsValid());
  EXPECT_FALSE(TaskStamp::GetForCurrentThread().IsValid());
  {
    TaskScope scope(sequence);
    // Every run of the sequence is a task of its own.
    EXPECT_FALSE(TaskStamp::GetForCurrentThread().IsValidAndEquals(first_task));
    EXPECT_EQ(SequenceStamp::GetForCurrentThread(), sequence);
  }
}

TEST(SequenceStampTest, ComparisonsTreatNoneAsUnequal) {
  // A default-constructed stamp is the invalid one. The checks below show it is unequal to
  // everything, itself included.
  const SequenceStamp none;
  const SequenceStamp a(4);
  EXPECT_TRUE(a.IsValidAndEquals(SequenceStamp(4)));
  EXPECT_FALSE(a.IsValidAndEquals(SequenceStamp(5)));
  EXPECT_FALSE(none.IsValidAndEquals(none));
  EXPECT_FALSE(none.IsValidAndEquals(a));

  EXPECT_FALSE(BoundThreadDiffers(12, 12));
  EXPECT_TRUE(BoundThreadDiffers(12, 13));
  // Like an invalid stamp, kNoThreadId counts as different from itself, so two unbound ids still
  // differ.
  EXPECT_TRUE(BoundThreadDiffers(kNoThreadId, kNoThreadId));
}

// A global, because RecordDestroyed receives only the value pointer. It is set for the length of
// one test and reset to null at its end.
std::vector<int>* g_destroyed = nullptr;

// Dereferences the value it is given. This works because the map never passes a null value here:
// key 30 leaves no entry in the destroyed list.
void RecordDestroyed(void* value) { g_destroyed->push_back(*static_cast<int*>(value)); }

TEST(SequenceLocalValueMapTest, DestroysValuesNewestFirstAndScopePublishesTheMap) {
  std::vector<int> destroyed;
  g_destroyed = &destroyed;
  int one = 1, two = 2, three = 3, replaced = 9;
  {
    SequenceLocalValueMap map;
    map.Set(10, &replaced, &RecordDestroyed);
    // Setting key 10 a second time destroys the value it replaces right away, so destroyed becomes
    // {9} before anything else is set.
    map.Set(10, &one, &RecordDestroyed);
    EXPECT_EQ(destroyed, std::vector<int>{9});
    map.Set(20, &two, &RecordDestroyed);
    // A null value for key 30. The final list has no entry for it, so the destroyer is not called
    // for a null value.
    map.Set(30, nullptr, &RecordDestroyed);
    map.Set(40, &three, &RecordDestroyed);
    EXPECT_EQ(map.Get(20), &two);
    EXPECT_EQ(map.Get(50), nullptr);

    // A map is not current just because it exists; only an open SequenceLocalValueScope makes it
    // current.
    EXPECT_EQ(SequenceLocalValueMap::GetCurrent(), nullptr);
    {
      SequenceLocalValueScope scope(&map);
      EXPECT_EQ(SequenceLocalValueMap::GetCurrent(), &map);
    }
    EXPECT_EQ(SequenceLocalValueMap::GetCurrent(), nullptr);
  }
  // The 9 came from the earlier replacement. The map's destruction then adds three (key 40, set
  // last), then two (key 20), then one (key 10's current value).
  EXPECT_EQ(destroyed, (std::vector<int>{9, 3, 2, 1}));
  g_destroyed = nullptr;
}

TEST(CurrentThreadTest, ReflectsThePublishedSequenceManagerAndItsPump) {
  EXPECT_FALSE(CurrentThread::IsSet());
  EXPECT_FALSE(CurrentThread::IsUIThread());
  EXPECT_FALSE(CurrentThread::IsIOThread());
  EXPECT_EQ(CurrentThread::Get(), nullptr);

  // Only the address matters here.
  alignas(16) char storage[16];
  auto* manager = reinterpret_cast<CurrentThread::SequenceManagerImpl*>(storage);
  struct Case {
    int32_t pump_type;
    bool ui;
    bool io;
  };
  // Pump type 1 reads as UI and 3 as I/O, matching kPumpForUI and kPumpForIO in current_thread.cc.
  // Types 0 and 2 read as neither.
  for (const Case c :
       {Case{0, false, false}, Case{1, true, false}, Case{2, false, false}, Case{3, false, true}}) {
    SCOPED_TRACE(c.pump_type);
    internal::SetCurrentSequenceManager(manager, static_cast<MessagePumpType>(c.pump_type));
    EXPECT_TRUE(CurrentThread::IsSet());
    EXPECT_EQ(CurrentThread::Get(), manager);
    EXPECT_EQ(CurrentThread::GetForIO(), manager);
    EXPECT_EQ(CurrentThread::IsUIThread(), c.ui);
    EXPECT_EQ(CurrentThread::IsIOThread(), c.io);
    // A new thread sees no manager, because both slots are per thread.
    std::thread([] { EXPECT_FALSE(CurrentThread::IsSet()); }).join();
  }
  // A null manager clears the pump slot whatever type is passed, so IsIOThread is false even
  // though the type given here is 3.
  internal::SetCurrentSequenceManager(nullptr, static_cast<MessagePumpType>(3));
  EXPECT_FALSE(CurrentThread::IsSet());
  EXPECT_FALSE(CurrentThread::IsIOThread());
}

}  // namespace
}  // namespace base
