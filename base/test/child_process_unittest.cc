#include "base/test/child_process.h"

#include <windows.h>

#include "base/immediate_crash.h"
#include "base/test/exit_code.h"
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
