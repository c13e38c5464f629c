#include "base/synchronization/lock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "base/synchronization/condition_variable.h"
#include "base/test/recording_activity_tracker.h"
#include "base/test/wait_while_progressing.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Constant-initialised: usable before any constructor runs.
constinit Lock g_static_lock;

TEST(LockTest, ZeroInitialisedLockIsFree) {
  EXPECT_TRUE(g_static_lock.Try());
  g_static_lock.Release();
  LockScope scope(g_static_lock);
  EXPECT_FALSE(g_static_lock.Try());
}

TEST(LockTest, TryFailsWhileAnotherThreadHoldsIt) {
  Lock lock;
  lock.Acquire();
  bool acquired = true;
  std::thread([&] { acquired = lock.Try(); }).join();
  EXPECT_FALSE(acquired);
  lock.Release();
  std::thread([&] {
    acquired = lock.Try();
    if (acquired) lock.Release();
  }).join();
  EXPECT_TRUE(acquired);
}

TEST(LockTest, ScopeReleasesOnExit) {
  Lock lock;
  { LockScope scope(lock); }
  EXPECT_TRUE(lock.Try());
  lock.Release();
}

TEST(LockTest, ExcludesConcurrentWriters) {
  Lock lock;
  int64_t counter = 0;  // Deliberately not atomic: the lock protects it.
  bool overlapped = false;
  bool inside = false;
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        LockScope scope(lock);
        if (inside) overlapped = true;
        inside = true;
        ++counter;
        inside = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, int64_t{kThreads} * kIterations);
}

// A thread that has to wait for a held lock is seen waiting for it by a
// host's activity tracker; an uncontended acquisition records nothing.
TEST(LockTest, ContendedAcquisitionIsRecordedAsAnActivity) {
  test::RecordingActivityTracker tracker;
  Lock lock;
  { LockScope uncontended(lock); }
  EXPECT_EQ(tracker.CountOf(kActivityLockAcquire, &lock), 0);

  lock.Acquire();
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    LockScope scope(lock);
    acquired.store(true);
  });
  // The waiter's record appears once it blocks on the held lock.
  EXPECT_TRUE(
      test::WaitWhileTestRuns([&] { return tracker.CountOf(kActivityLockAcquire, &lock) != 0; }));
  EXPECT_FALSE(acquired.load());
  EXPECT_EQ(tracker.CountOf(kActivityLockAcquire, &lock), 1);
  lock.Release();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

// The waiter is woken by the signal, not by its own time-out: a lost signal
// fails instead of hanging.
TEST(ConditionVariableTest, SignalWakesAWaiter) {
  Lock lock;
  ConditionVariable condition;
  bool waiting = false;
  bool ready = false;
  bool woken_by_signal = false;
  std::thread waiter([&] {
    LockScope scope(lock);
    waiting = true;
    const MonotonicTime give_up = MonotonicTime::Now() + Duration::FromSeconds(10);
    while (!ready && MonotonicTime::Now() < give_up) {
      condition.TimedWait(lock, give_up - MonotonicTime::Now());
    }
    woken_by_signal = ready && MonotonicTime::Now() < give_up;
  });
  // Once the waiter has set `waiting`, it holds the lock until it waits, so
  // taking the lock here means it is waiting.
  for (;;) {
    LockScope scope(lock);
    if (waiting) {
      ready = true;
      condition.Signal();
      break;
    }
  }
  waiter.join();
  EXPECT_TRUE(woken_by_signal);
}

TEST(ConditionVariableTest, BroadcastWakesEveryWaiter) {
  Lock lock;
  ConditionVariable condition;
  bool go = false;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      LockScope scope(lock);
      while (!go) condition.Wait(lock);
      ++woken;
    });
  }
  {
    LockScope scope(lock);
    go = true;
    condition.Broadcast();
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 4);
}

TEST(ConditionVariableTest, TimedWaitRunsOutNoEarlierThanAsked) {
  Lock lock;
  ConditionVariable condition;
  LockScope scope(lock);
  const Duration wait = Duration::FromMilliseconds(30);
  const MonotonicTime start = MonotonicTime::Now();
  // Spurious wake-ups may end a wait early with true; the time-out never does.
  while (condition.TimedWait(lock, wait - (MonotonicTime::Now() - start))) {
  }
  EXPECT_GE(MonotonicTime::Now() - start, wait);
  EXPECT_FALSE(condition.TimedWait(lock, Duration()));
  // The lock is held again after the wait.
  EXPECT_FALSE(lock.Try());
}

}  // namespace
}  // namespace base
