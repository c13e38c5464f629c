/*
 * Tests OwnedHandle and OwnedProcess ownership rules on real events and process handles, with
 * GetHandleInformation as the probe for whether a raw value is still open. The death tests expect
 * the verifier to trap on a close that fails, whether of a value never opened or of one already
 * closed behind the owner.
 */
#include "base/win/owned_handle.h"

#include <windows.h>

#include <utility>

#include "base/test/exit_code.h"
#include "base/win/owned_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  // Succeeds only for a value in the process's handle table, so false means the handle is closed.
  return ::GetHandleInformation(handle, &flags) != 0;
}

TEST(OwnedHandleTest, InvalidValuesLeaveTheOwnerEmpty) {
  // Set turns both values into null, so get() never returns INVALID_HANDLE_VALUE.
  for (HANDLE invalid : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
    OwnedHandle handle(invalid);
    EXPECT_FALSE(handle.IsValid());
    EXPECT_EQ(handle.get(), nullptr);
  }
}

TEST(OwnedHandleTest, DestructionCloses) {
  HANDLE raw = NewEvent();
  ASSERT_NE(raw, nullptr);
  { OwnedHandle handle(raw); }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(OwnedHandleTest, SetOverAValidHandleClosesItAndKeepsLastError) {
  HANDLE first = NewEvent();
  HANDLE second = NewEvent();
  OwnedHandle handle(first);

  ::SetLastError(ERROR_FILE_NOT_FOUND);
  // Setting the held value returns early in Set, so nothing is closed and the last error stays
  // untouched.
  handle.Set(first);
  EXPECT_TRUE(IsOpen(first)) << "setting the held value closes nothing";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Replacing closes the first handle, then restores the saved last error.
  handle.Set(second);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(IsOpen(first));
  EXPECT_EQ(handle.get(), second);

  // INVALID_HANDLE_VALUE still closes the old handle and then leaves the owner empty.
  handle.Set(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(IsOpen(second));
  EXPECT_FALSE(handle.IsValid());
}

TEST(OwnedHandleTest, TakeAndMoveHandOverWithoutClosing) {
  HANDLE raw = NewEvent();
  OwnedHandle source(raw);
  OwnedHandle target(std::move(source));
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(target.get(), raw);

  OwnedHandle assigned(NewEvent());
  HANDLE replaced = assigned.get();
  // Move assignment closes the target's previous handle through Set before taking the source's.
  assigned = std::move(target);
  EXPECT_FALSE(IsOpen(replaced));
  EXPECT_EQ(assigned.get(), raw);

  // Take hands over without closing, so the test must close the raw handle itself.
  HANDLE taken = assigned.Take();
  EXPECT_FALSE(assigned.IsValid());
  EXPECT_TRUE(IsOpen(taken));
  ::CloseHandle(taken);
}

TEST(OwnedHandleDeathTest, FailingCloseTraps) {
  // A handle value that was never opened.
  EXPECT_TRAP(CloseHandleViaVerifier(reinterpret_cast<HANDLE>(0x7ff0)));
  // The stale value is neither null nor INVALID_HANDLE_VALUE, so the owner keeps it and the trap
  // comes when its destructor closes it a second time.
  EXPECT_TRAP({
    HANDLE raw = NewEvent();
    ::CloseHandle(raw);
    OwnedHandle stale(raw);
  });
}

TEST(OwnedProcessTest, OwnsARealProcessHandle) {
  HANDLE raw = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, CurrentProcessId());
  ASSERT_NE(raw, nullptr);
  OwnedProcess process(raw);
  EXPECT_TRUE(process.IsValid());
  // A real handle from OpenProcess does not carry the current-process mark, even though it names
  // this process.
  EXPECT_FALSE(process.is_current());
  EXPECT_EQ(process.Handle(), raw);

  OwnedProcess moved = std::move(process);
  EXPECT_FALSE(process.IsValid());
  // Release hands the raw handle back unclosed and empties the owner.
  HANDLE released = moved.Release();
  EXPECT_EQ(released, raw);
  EXPECT_FALSE(moved.IsValid());
  EXPECT_TRUE(IsOpen(released));
  ::CloseHandle(released);
}

TEST(OwnedProcessTest, CurrentProcessKeepsItsMarkOnRelease) {
  OwnedProcess process = OwnedProcess::Current();
  EXPECT_TRUE(process.IsValid());
  EXPECT_EQ(process.Handle(), CurrentProcessHandle());
  // Releasing the current process yields the pseudo handle yet leaves is_current set on the owner.
  EXPECT_EQ(process.Release(), ::GetCurrentProcess());
  EXPECT_TRUE(process.is_current());

  // Moving carries the current mark over and clears it on the source.
  OwnedProcess moved = std::move(process);
  EXPECT_TRUE(moved.is_current());
  EXPECT_FALSE(process.is_current());
  EXPECT_FALSE(process.IsValid());
}

TEST(OwnedProcessDeathTest, PseudoHandleTraps) {
  // Wrapping the pseudo handle directly, instead of through Current(), traps.
  EXPECT_TRAP(OwnedProcess process(::GetCurrentProcess()));
}

}  // namespace
}  // namespace base
