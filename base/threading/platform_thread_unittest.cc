#include "base/threading/platform_thread.h"

#include <windows.h>

#include <thread>

#include "base/threading/thread_local_slot.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(PlatformThreadTest, CurrentIdIsTheCallingThreads) {
  const uint32_t main_id = PlatformThread::CurrentId();
  EXPECT_EQ(main_id, ::GetCurrentThreadId());
  uint32_t stored = 0;
  PlatformThread::CurrentThreadId(&stored);
  EXPECT_EQ(stored, main_id);
  uint32_t other_id = main_id;
  std::thread([&] { other_id = PlatformThread::CurrentId(); }).join();
  EXPECT_NE(other_id, main_id);
  EXPECT_EQ(PlatformThread::CurrentHandle(), ::GetCurrentThread());
}

TEST(PlatformThreadTest, SleepLastsAtLeastItsDuration) {
  struct Case {
    Duration requested;
    Duration at_least;
  } const cases[] = {
      {Duration::FromMicroseconds(1), Duration::FromMilliseconds(1)},
      {Duration::FromMilliseconds(15), Duration::FromMilliseconds(15)},
      {Duration::FromMicroseconds(20500), Duration::FromMicroseconds(20500)},
  };
  for (const Case& c : cases) {
    const MonotonicTime start = MonotonicTime::Now();
    PlatformThread::Sleep(c.requested);
    EXPECT_GE(MonotonicTime::Now() - start, c.at_least) << c.requested.InMicroseconds();
  }
}

TEST(PlatformThreadTest, NonPositiveSleepReturns) {
  PlatformThread::Sleep(Duration());
  PlatformThread::Sleep(Duration::FromMilliseconds(-5));
  PlatformThread::Sleep(Duration::Min());
  YieldThread();
}

TEST(ThreadLocalSlotTest, ValuesArePerThread) {
  ThreadLocalSlot slot;
  int main_value = 1;
  EXPECT_EQ(slot.Get(), nullptr);
  slot.Set(&main_value);
  void* seen_on_other = &main_value;
  int other_value = 2;
  void* other_after_set = nullptr;
  std::thread([&] {
    seen_on_other = slot.Get();
    slot.Set(&other_value);
    other_after_set = slot.Get();
  }).join();
  EXPECT_EQ(seen_on_other, nullptr);
  EXPECT_EQ(other_after_set, &other_value);
  EXPECT_EQ(slot.Get(), &main_value);
  slot.Set(nullptr);
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_FALSE(ThreadLocalSlotsTornDown());
  slot.Free();
}

int g_destroyed_value = 0;

TEST(ThreadLocalSlotTest, DestructorRunsWhenTheThreadEnds) {
  ThreadLocalSlot slot([](void* value) { g_destroyed_value = *static_cast<int*>(value); });
  int value = 42;
  std::thread([&] { slot.Set(&value); }).join();
  EXPECT_EQ(g_destroyed_value, 42);
  // A thread that ends without a value destroys nothing.
  g_destroyed_value = 0;
  std::thread([&] { slot.Set(nullptr); }).join();
  EXPECT_EQ(g_destroyed_value, 0);
}

TEST(ThreadLocalSlotTest, FreedSlotDoesNotLeakIntoANewOne) {
  int value = 7;
  ThreadLocalSlot first;
  first.Set(&value);
  first.Free();
  ThreadLocalSlot second;
  EXPECT_EQ(second.Get(), nullptr);
  second.Free();
}

}  // namespace
}  // namespace base
