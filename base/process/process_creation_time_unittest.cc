#include "base/process/process_creation_time.h"

#include <windows.h>

#include "base/time/time.h"
#include "base/win/owned_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ProcessCreationTimeTest, TheCurrentProcessWasCreatedBeforeNow) {
  const WallTime created = GetProcessCreationTime(OwnedProcess::Current());
  ASSERT_FALSE(created.is_null());
  const WallTime now = WallTime::Now();
  EXPECT_LE(created, now);
  // This test program has not been running for a day.
  EXPECT_GT(created, now - Duration::FromDays(1));
}

TEST(ProcessCreationTimeTest, AnUnusableHandleGivesTheNullTime) {
  // A handle without PROCESS_QUERY_LIMITED_INFORMATION.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  const OwnedProcess not_a_process(event);
  EXPECT_TRUE(GetProcessCreationTime(not_a_process).is_null());
}

}  // namespace
}  // namespace base
