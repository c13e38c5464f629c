#include "base/test/child_process.h"

#include <windows.h>

#include "base/immediate_crash.h"
#include "base/test/exit_code.h"
#include "base/win/owned_handle.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

TEST(ChildProcessTest, ReportsExactExitCodeAndOutput) {
  const ChildProcessResult result =
      RunChildProcess(L"cmd.exe /c \"echo hello from child && exit 1234567\"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 1234567u);
  EXPECT_NE(result.output.find("hello from child"), std::string::npos);
}

TEST(ChildProcessTest, MissingProgramIsNotStarted) {
  EXPECT_FALSE(RunChildProcess(L"Z:\\no\\such\\program.exe").started);
}

std::wstring ProbeCommandLine(const wchar_t* arguments) {
  return L"\"" + CurrentExecutableDirectory() + L"\\child_process_probe.exe\" " + arguments;
}

TEST(StartChildProcessTest, ChildSignalsAnInheritedEventAndExitsWithItsCode) {
  OwnedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  // A second inheritable event the child is not given must stay unset.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  OwnedHandle other(::CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  const HANDLE handles[] = {event.get()};
  OwnedProcess child = StartChildProcess(ProbeCommandLine(L"signal 1234567"), handles);
  ASSERT_TRUE(child.IsValid());
  ASSERT_EQ(::WaitForSingleObject(event.get(), 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForChildExit(child, Duration::Max()), std::optional<uint32_t>(1234567));
  EXPECT_EQ(::WaitForSingleObject(other.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(StartChildProcessTest, RunningChildIsTerminatedWithTheGivenCode) {
  OwnedProcess child = StartChildProcess(ProbeCommandLine(L"wait"));
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(WaitForChildExit(child, Duration::FromMilliseconds(50)), std::nullopt);
  ASSERT_TRUE(TerminateChildProcess(child, 7));
  EXPECT_EQ(WaitForChildExit(child, Duration::FromSeconds(0)), std::optional<uint32_t>(7));
}

TEST(StartChildProcessTest, MissingProgramGivesNoProcess) {
  OwnedProcess child = StartChildProcess(L"Z:\\no\\such\\program.exe");
  EXPECT_FALSE(child.IsValid());
  EXPECT_EQ(WaitForChildExit(child, Duration::Max()), std::nullopt);
  EXPECT_FALSE(TerminateChildProcess(child, 7));
}

TEST(ChildProcessTest, ExecutableDirectoryHoldsTheTestExecutable) {
  const std::wstring path = CurrentExecutablePath();
  const std::wstring directory = CurrentExecutableDirectory();
  ASSERT_LT(directory.size(), path.size());
  EXPECT_EQ(path.compare(0, directory.size(), directory), 0);
  EXPECT_EQ(path[directory.size()], L'\\');
}

// The full 32-bit code survives, where Wine's own exit status keeps one byte.
TEST(ExitCodeDeathTest, TrapAndOutOfMemoryCodesAreReadExactly) {
  EXPECT_TRAP(ImmediateCrash());
  EXPECT_EXIT_CODE(::RaiseException(kOutOfMemoryExitCode, EXCEPTION_NONCONTINUABLE, 0, nullptr),
                   kOutOfMemoryExitCode);
  EXPECT_EXIT_CODE(::ExitProcess(0x12345678), 0x12345678u);
}

}  // namespace
}  // namespace base::test
