#include "base/test/death_reporter.h"

#include <windows.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "base/test/exit_code.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/wait_while_progressing.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

constexpr uint32_t kAbortExitCode = 3;
constexpr uint32_t kAccessViolationExitCode = 0xC0000005;

struct DeathCase {
  const wchar_t* probe_test;
  uint32_t exit_code;
  // Each must appear in the probe's output.
  std::vector<std::string> reported;
};

// gtest names a failing case by this.
void PrintTo(const DeathCase& death, std::ostream* stream) {
  const std::wstring name = death.probe_test;
  *stream << std::string(name.begin(), name.end());
}

constexpr char kOutputBeforeDeath[] = "probe output before death";

const DeathCase kDeaths[] = {
    {L"Breakpoint",
     kBreakpointExitCode,
     {kOutputBeforeDeath, "Unhandled exception 0x80000003", "Frames: 0x",
      "CrashOnABreakpointForTheReporter"}},
    {L"AccessViolationOnAnotherThread",
     kAccessViolationExitCode,
     {kOutputBeforeDeath, "Unhandled exception 0xc0000005", "writing 0x10",
      "WriteToALowAddressForTheReporter"}},
    {L"ExceptionThroughNoexcept",
     kAbortExitCode,
     {kOutputBeforeDeath,
      "std::terminate called after throwing std::runtime_error: the probe's reason",
      "abort() called", "ThrowThroughNoexceptForTheReporter"}},
    {L"Abort", kAbortExitCode, {kOutputBeforeDeath, "abort() called", "AbortForTheReporter"}},
    // gtest's death tests send standard error to a file while they start
    // their child: a failed start aborts there, and the report must still
    // reach the output.
    {L"AbortWhileStandardErrorIsCaptured",
     kAbortExitCode,
     {kOutputBeforeDeath, "abort() called", "AbortWhileStandardErrorIsCapturedForTheReporter"}},
};

class DeathReporterTest : public testing::TestWithParam<DeathCase> {};

// Every way a test process can die leaves its buffered output, the reason
// and the dying function's name on the output that CTest keeps, and the
// exit code it would have had anyway.
TEST_P(DeathReporterTest, ADeathReportsItsReasonAndStack) {
  const DeathCase& death = GetParam();
  const ChildProcessResult result =
      RunChildProcess(L"\"" + CurrentExecutableDirectory() +
                      L"\\test_main_probe.exe\" --gtest_filter=TestMainProbe." + death.probe_test);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, death.exit_code);
  const std::string output = OutputWithUnixLineEnds(result);
  for (const std::string& text : death.reported) {
    EXPECT_NE(output.find(text), std::string::npos) << "missing: " << text << "\n" << output;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDeath, DeathReporterTest, testing::ValuesIn(kDeaths),
                         [](const testing::TestParamInfo<DeathCase>& info) {
                           const std::wstring name = info.param.probe_test;
                           return std::string(name.begin(), name.end());
                         });

// A death while the process starts, before main, is reported too.
TEST(DeathReporterTest, ADeathBeforeMainIsReported) {
  ScopedEnvironmentVariable die(L"TEST_MAIN_PROBE_DIE_WHILE_STARTING", L"1");
  const ChildProcessResult result =
      RunChildProcess(L"\"" + CurrentExecutableDirectory() + L"\\test_main_probe.exe\"");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, kAbortExitCode);
  const std::string output = OutputWithUnixLineEnds(result);
  EXPECT_NE(output.find("abort() called"), std::string::npos) << output;
  EXPECT_NE(output.find("AbortWhileStartingForTheReporter"), std::string::npos) << output;
}

// Symbol lookup for a report is waited for while it works, however long
// load makes it, and given up once it stands still (it waits for a lock the
// dying thread holds).
TEST(DeathReporterTest, SymbolLookupIsWaitedForWhileItWorks) {
  // Well beyond the seconds for which a loaded machine has been seen to
  // give a busy thread no processor time.
  constexpr unsigned long long kStallMs = 5000;
  // The stall counts once the thread spins: its start may stand still
  // longer beside load.
  const auto spin = [](void* spinning) -> DWORD {
    const ULONGLONG end = ::GetTickCount64() + 2 * kStallMs;
    ::SetEvent(spinning);
    volatile uint64_t sum = 0;
    while (::GetTickCount64() < end) sum = sum + 1;
    return 0;
  };
  HANDLE spinning = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(spinning, nullptr);
  HANDLE working = ::CreateThread(nullptr, 0, spin, spinning, 0, nullptr);
  ASSERT_NE(working, nullptr);
  ASSERT_TRUE(WaitForObjectWhileTestRuns(spinning));
  EXPECT_TRUE(internal::WaitWhileThreadWorks(working, kStallMs));
  ::CloseHandle(working);
  ::CloseHandle(spinning);

  HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  const auto wait = [](void* event) -> DWORD { return ::WaitForSingleObject(event, INFINITE); };
  HANDLE waiting = ::CreateThread(nullptr, 0, wait, release, 0, nullptr);
  ASSERT_NE(waiting, nullptr);
  EXPECT_FALSE(internal::WaitWhileThreadWorks(waiting, kStallMs));
  ::SetEvent(release);
  EXPECT_EQ(::WaitForSingleObject(waiting, INFINITE), WAIT_OBJECT_0);
  ::CloseHandle(waiting);
  ::CloseHandle(release);
}

}  // namespace
}  // namespace base::test
