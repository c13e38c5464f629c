// Tests for the tests of the main of every test executable, built with that
// main and run one at a time:
//
//   test_main_probe.exe --gtest_filter=TestMainProbe.<Name>
//
// Most die on purpose, each in its own way, after writing "probe output
// before death" to standard output. With TEST_MAIN_PROBE_DIE_WHILE_STARTING
// set, it aborts before main.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/immediate_crash.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace {

// With the variable set, the probe aborts while its static objects are made,
// before main.
constexpr char kDieWhileStartingVariable[] = "TEST_MAIN_PROBE_DIE_WHILE_STARTING";

[[gnu::noinline]] void AbortWhileStartingForTheReporter() {
  std::fputs("probe dying while starting\n", stderr);
  std::abort();
}

struct DiesWhileStartingWhenAsked {
  DiesWhileStartingWhenAsked() {
    if (std::getenv(kDieWhileStartingVariable) != nullptr) AbortWhileStartingForTheReporter();
  }
} g_dies_while_starting_when_asked;

void WriteOutputBeforeDeath() { std::printf("probe output before death\n"); }

[[gnu::noinline]] void CrashOnABreakpointForTheReporter() { base::ImmediateCrash(); }

[[gnu::noinline]] void WriteToALowAddressForTheReporter() {
  // Read back, so that the compiler cannot see the address.
  volatile uintptr_t address = 0x10;
  *reinterpret_cast<volatile int*>(address) = 1;
}

[[gnu::noinline]] void ThrowTheProbesReason() { throw std::runtime_error("the probe's reason"); }

[[gnu::noinline]] void ThrowThroughNoexceptForTheReporter() noexcept { ThrowTheProbesReason(); }

[[gnu::noinline]] void AbortForTheReporter() { std::abort(); }

// As gtest does while it starts a death test's child: standard error goes to
// a file of gtest's until the child has been started, and a failed start
// aborts.
[[gnu::noinline]] void AbortWhileStandardErrorIsCapturedForTheReporter() {
  testing::internal::CaptureStderr();
  std::abort();
}

TEST(TestMainProbe, Breakpoint) {
  WriteOutputBeforeDeath();
  CrashOnABreakpointForTheReporter();
}

TEST(TestMainProbe, AccessViolationOnAnotherThread) {
  WriteOutputBeforeDeath();
  std::thread thread(&WriteToALowAddressForTheReporter);
  thread.join();
}

TEST(TestMainProbe, ExceptionThroughNoexcept) {
  WriteOutputBeforeDeath();
  ThrowThroughNoexceptForTheReporter();
}

TEST(TestMainProbe, Abort) {
  WriteOutputBeforeDeath();
  AbortForTheReporter();
}

TEST(TestMainProbe, AbortWhileStandardErrorIsCaptured) {
  WriteOutputBeforeDeath();
  AbortWhileStandardErrorIsCapturedForTheReporter();
}

// Starts a child that would wait for ever and passes, leaving it behind;
// prints LeftProcessLine of it.
TEST(TestMainProbe, LeavesAWaitingChild) {
  const base::OwnedProcess child = base::test::StartChildProcess(
      L"\"" + base::test::CurrentExecutableDirectory() + L"\\child_process_probe.exe\" wait");
  ASSERT_TRUE(child.IsValid());
  std::printf("%s\n", base::test::LeftProcessLine(child.Handle()).c_str());
}

}  // namespace
