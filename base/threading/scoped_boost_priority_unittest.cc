/*
 * Checks on fresh threads that a boost raises a normal thread's type and observed priority for its
 * scope, then restores both, and that it leaves a thread already at or above the target unchanged.
 */
#include "base/threading/scoped_boost_priority.h"

#include <thread>

#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs on a fresh thread, so that no other test sees the type changes.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

TEST(ScopedBoostPriorityTest, RaisesALowerTypeAndRestoresIt) {
  OnFreshThread([] {
    // A fresh std::thread starts at kNormal, below the target, so the boost applies.
    ASSERT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kNormal);
    {
      ScopedBoostPriority boost(ThreadType::kAboveNormal);
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kAboveNormal);
      EXPECT_EQ(PlatformThread::CurrentThreadPriorityLevel(),
                ObservedThreadPriority::kObservedHigh);
    }
    EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kNormal);
    EXPECT_EQ(PlatformThread::CurrentThreadPriorityLevel(),
              ObservedThreadPriority::kObservedNormal);
  });
}

TEST(ScopedBoostPriorityTest, LeavesAnEqualOrHigherTypeAlone) {
  OnFreshThread([] {
    // The boost must leave this type alone, which holds only if the constructor's >= comparison
    // ranks it at or above kAboveNormal.
    PlatformThread::SetCurrentThreadType(ThreadType::kTimeCritical);
    {
      ScopedBoostPriority boost(ThreadType::kAboveNormal);
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kTimeCritical);
    }
    EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kTimeCritical);

    // An equal type counts as at or above the target, so the constructor's check skips it and the
    // destructor has nothing to restore.
    PlatformThread::SetCurrentThreadType(ThreadType::kAboveNormal);
    { ScopedBoostPriority boost(ThreadType::kAboveNormal); }
    EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kAboveNormal);
  });
}

}  // namespace
}  // namespace base
