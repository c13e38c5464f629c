// Tests for the tests of the main of every test executable, built with that
// main and run one at a time:
//
//   test_main_probe.exe --gtest_filter=TestMainProbe.<Name>
//
// Most die on purpose, each in its own way, after writing "probe output
// before death" to standard output.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/immediate_crash.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace {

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

// Starts a child that would wait for ever and passes, leaving it behind;
// prints "left=<process id>".
TEST(TestMainProbe, LeavesAWaitingChild) {
  const base::OwnedProcess child = base::test::StartChildProcess(
      L"\"" + base::test::CurrentExecutableDirectory() + L"\\child_process_probe.exe\" wait");
  ASSERT_TRUE(child.IsValid());
  std::printf("left=%lu\n", ::GetProcessId(child.Handle()));
}

}  // namespace
