#include "base/win/handle_verifier.h"

#include <windows.h>

#include <string>

#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

int g_owner = 0;
int g_other_owner = 0;

// base_unittests.exe exports no GetHandleVerifier: its verifier is its own
// and disabled, so tracking records nothing and cannot fault.
TEST(HandleVerifierTest, ExecutableWithoutTheExportHasADisabledVerifierOfItsOwn) {
  HandleVerifier* verifier = HandleVerifier::Get();
  ASSERT_NE(verifier, nullptr);
  EXPECT_EQ(HandleVerifier::Get(), verifier);
  EXPECT_EQ(verifier->GetModule(), ::GetModuleHandleW(nullptr));

  OwnedHandle handle(NewEvent());
  verifier->StartTracking(handle.get(), &g_owner, nullptr, nullptr);
  verifier->StartTracking(handle.get(), &g_other_owner, nullptr, nullptr);
  verifier->StopTracking(handle.get(), &g_other_owner, nullptr, nullptr);
  verifier->StopTracking(handle.get(), &g_other_owner, nullptr, nullptr);
  verifier->OnHandleBeingClosed(handle.get(), HandleVerifierFault::kNotTracked);
}

TEST(HandleVerifierTest, EnabledVerifierTracksAndForgets) {
  HandleVerifier verifier(/*enabled=*/true);
  HANDLE handle = NewEvent();
  verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
  verifier.StopTracking(handle, &g_owner, nullptr, nullptr);
  // Forgotten, so it may be tracked again, and a stray close report finds
  // nothing.
  verifier.StartTracking(handle, &g_other_owner, nullptr, nullptr);
  verifier.StopTracking(handle, &g_other_owner, nullptr, nullptr);
  verifier.OnHandleBeingClosed(handle, HandleVerifierFault::kNotTracked);
  EXPECT_TRUE(verifier.CloseHandle(handle));
}

TEST(HandleVerifierTest, ClosingATrackedHandleThroughTheVerifierDoesNotFault) {
  HandleVerifier verifier(/*enabled=*/true);
  HANDLE handle = NewEvent();
  verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
  EXPECT_TRUE(verifier.CloseHandle(handle));
  verifier.StopTracking(handle, &g_owner, nullptr, nullptr);
}

TEST(HandleVerifierTest, DisabledVerifierStillClosesAndStopsChecking) {
  HandleVerifier verifier(/*enabled=*/true);
  HANDLE handle = NewEvent();
  verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
  verifier.Disable();
  verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
  verifier.OnHandleBeingClosed(handle, HandleVerifierFault::kNotTracked);
  EXPECT_TRUE(verifier.CloseHandle(handle));
}

TEST(HandleVerifierDeathTest, MisuseOfAnEnabledVerifierTraps) {
  // Tracked twice.
  EXPECT_TRAP({
    HandleVerifier verifier(true);
    HANDLE handle = NewEvent();
    verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
    verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
  });
  // Untracked without being tracked.
  EXPECT_TRAP({
    HandleVerifier verifier(true);
    verifier.StopTracking(NewEvent(), &g_owner, nullptr, nullptr);
  });
  // Untracked by another owner.
  EXPECT_TRAP({
    HandleVerifier verifier(true);
    HANDLE handle = NewEvent();
    verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
    verifier.StopTracking(handle, &g_other_owner, nullptr, nullptr);
  });
  // Closed behind the verifier's back while tracked.
  EXPECT_TRAP({
    HandleVerifier verifier(true);
    HANDLE handle = NewEvent();
    verifier.StartTracking(handle, &g_owner, nullptr, nullptr);
    verifier.OnHandleBeingClosed(handle, HandleVerifierFault::kNotTracked);
  });
  // A failing close, enabled or not.
  EXPECT_TRAP({
    HandleVerifier verifier(true);
    verifier.CloseHandle(reinterpret_cast<HANDLE>(0x7ff0));
  });
}

// The modules below are built beside this executable:
//   handle_verifier_host_test.exe   exports GetHandleVerifier
//   handle_verifier_plain_test.exe  does not
//   handle_verifier_test_dll.dll    a library on this library, exporting it
// Each executable loads the library and checks what it can see from inside;
// the exit code says how that went.
base::test::ChildProcessResult RunModuleTest(const wchar_t* executable, const wchar_t* mode) {
  const std::wstring command =
      L"\"" + base::test::CurrentExecutableDirectory() + L"\\" + executable + L"\" " + mode;
  return base::test::RunChildProcess(command);
}

TEST(HandleVerifierModulesTest, ExportingExecutableSharesItsEnabledVerifierWithTheLibrary) {
  const base::test::ChildProcessResult result =
      RunModuleTest(L"handle_verifier_host_test.exe", L"shared");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(HandleVerifierModulesTest, ExecutableWithoutTheExportLeavesEachModuleItsOwnDisabledOne) {
  const base::test::ChildProcessResult result =
      RunModuleTest(L"handle_verifier_plain_test.exe", L"separate");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

// The executable tracks a handle and the library tracks it again through
// the shared verifier: the process dies on the breakpoint.
TEST(HandleVerifierModulesTest, HandleTrackedTwiceAcrossModulesEndsTheProcess) {
  const base::test::ChildProcessResult result =
      RunModuleTest(L"handle_verifier_host_test.exe", L"track-twice");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, base::test::kBreakpointExitCode) << result.output;
}

// Without a shared verifier the same steps are harmless.
TEST(HandleVerifierModulesTest, HandleTrackedTwiceWithoutASharedVerifierIsHarmless) {
  const base::test::ChildProcessResult result =
      RunModuleTest(L"handle_verifier_plain_test.exe", L"track-twice");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

}  // namespace
}  // namespace base
