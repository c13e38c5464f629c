#include "base/threading/scoped_may_load_library_at_background_priority.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest, RaisesOnlyAnIdleBackgroundThread) {
  // A thread of its own, so that the test thread's type is left alone.
  std::thread([] {
    PlatformThread::SetCurrentThreadType(ThreadType::kIdleBackground);
    bool loaded = false;
    {
      ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, &loaded);
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kNormal);
      EXPECT_FALSE(loaded);
    }
    EXPECT_TRUE(loaded);
    EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kIdleBackground);

    // Loaded once: later scopes with the same flag keep the background type.
    {
      ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, &loaded);
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kIdleBackground);
    }
    // Without a flag every scope raises the thread.
    {
      ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kNormal);
    }
    EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kIdleBackground);
  }).join();
}

TEST(ScopedMayLoadLibraryAtBackgroundPriorityTest, LeavesANormalThreadAloneButSetsTheFlag) {
  std::thread([] {
    PlatformThread::SetCurrentThreadType(ThreadType::kAboveNormal);
    bool loaded = false;
    {
      ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, &loaded);
      EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kAboveNormal);
    }
    EXPECT_TRUE(loaded);
    EXPECT_EQ(PlatformThread::GetCurrentThreadType(), ThreadType::kAboveNormal);
  }).join();
}

}  // namespace
}  // namespace base
