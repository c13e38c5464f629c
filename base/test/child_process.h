// Runs child processes from Windows code and reports exactly how they ended.
//
// Under Wine the Linux exit status keeps only the low byte of a Windows exit
// code, so tests that expect a crash code (0x80000003 and the like) must read
// GetExitCodeProcess from inside Windows. Every such test goes through here.

#ifndef BASE_TEST_CHILD_PROCESS_H_
#define BASE_TEST_CHILD_PROCESS_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/test/wait_while_progressing.h"
#include "base/time/time.h"
#include "base/win/owned_process.h"

namespace base::test {

// Exit codes that a dying child reports.
inline constexpr uint32_t kBreakpointExitCode = 0x80000003;
inline constexpr uint32_t kIllegalInstructionExitCode = 0xC000001D;
inline constexpr uint32_t kOutOfMemoryExitCode = 0xE0000008;

struct ChildProcessResult {
  // False when the process could not be started; then nothing else is set.
  bool started = false;
  uint32_t exit_code = 0;
  // Everything the child wrote to standard output and standard error.
  std::string output;
};

// The child's output with its Windows line ends ("\r\n") made "\n".
std::string OutputWithUnixLineEnds(const ChildProcessResult& result);

// How long a child may stand still, printing nothing and using no
// processor time, before a wait for it gives up by default. A child that
// works is waited for however long load makes its work.
inline constexpr Duration kChildProcessTimeout = kStandstill;

// The exit code of a child that RunChildProcess ended for overrunning.
inline constexpr uint32_t kChildTimedOutExitCode = 0x102;  // WAIT_TIMEOUT

// Starts `command_line` (program first, quoted as the caller wants it), waits
// for it and returns its exit code and output. A child that stands still
// for `stall` (neither it nor a process it started prints, or uses the
// processor in the windows WaitWhileTestRuns keeps) before it has ended and
// its output is closed is ended with every process it started, gets
// kChildTimedOutExitCode, and fails the running test with what it had
// written.
ChildProcessResult RunChildProcess(const std::wstring& command_line,
                                   Duration stall = kChildProcessTimeout);

// The switch that tells a child the values of the handles it inherited, in
// hexadecimal, separated by commas.
inline constexpr wchar_t kInheritedHandlesSwitch[] = L"inherited-handles";

// Starts `command_line` and returns at once with the child's process, which
// is invalid when it could not be started. The child, and every process it
// starts, ends when this process ends: a test leaves no process behind. The child inherits exactly
// `inherited_handles` (which this makes inheritable) and finds their values
// in the switch kInheritedHandlesSwitch appended to its command line. Its
// output goes where ours goes.
OwnedProcess StartChildProcess(const std::wstring& command_line,
                               std::span<const HANDLE> inherited_handles = {});

// Waits up to `timeout` (Duration::Max() for ever) for `process` to end and
// returns its exact exit code; none when it is still running or cannot be
// waited for. A child that ended with EndThisProcessNow but is still there
// 5 s after it posted its code is ended, and that code returned. A thread
// that waits here counts as waiting (ScopedWaitingThread).
std::optional<uint32_t> WaitForChildExit(const OwnedProcess& process, Duration timeout);

// Waits for `process` to end for as long as it, or another process of the
// test, keeps working (as WaitOnHandlesWhileTestRuns sees it); its exact
// exit code (as WaitForChildExit gives it), none once they stood still for
// `stall`.
std::optional<uint32_t> WaitForChildExitWhileRunning(const OwnedProcess& process,
                                                     Duration stall = kChildProcessTimeout);

// Waits until `done` holds for as long as `process` runs and it, or another
// process of the test (the one it waits on, say), keeps working (as
// WaitWhileTestRuns sees it; the child's own work counts whenever it is
// done): for a child that gets ready behind long work. False once it has
// ended, or they stood still for `stall`, first.
bool WaitWhileChildRuns(const OwnedProcess& process, const std::function<bool()>& done,
                        Duration stall = kChildProcessTimeout);

// Ends `process` with `exit_code` and waits until it is gone; false when it
// could not be ended.
bool TerminateChildProcess(const OwnedProcess& process, uint32_t exit_code);

// In a child started by StartChildProcess: its inherited handles, in the
// order they were given; empty without the switch.
std::vector<HANDLE> InheritedHandlesFromCommandLine();

// In a child: writes to standard error the step at `where` that failed and
// what it got there, so that a failing child explains itself in its
// parent's log; returns `exit_code`.
int ReportChildFailure(int exit_code, std::string_view got,
                       std::source_location where = std::source_location::current());

// In a child: ends this process at once with `exit_code` after flushing its
// standard output. Unlike ExitProcess, no library detach or exit handler
// runs: those can wait for ever on a lock that a thread ended mid-call held
// (an IPC thread is ended wherever it is).
[[noreturn]] void EndThisProcessNow(uint32_t exit_code);

namespace internal {

// Posts `exit_code` where a process waiting for this one finds it, even when
// this process then fails to finish ending.
void PostExitCode(uint32_t exit_code);

// The code process `process_id` posted on its way out, if any.
std::optional<uint32_t> ReadPostedExitCode(DWORD process_id);

}  // namespace internal

// What a probe prints of a process it leaves behind:
// "left=<process id> created=<creation time in 100 ns units>". The time
// tells that process apart from a later one given the same id once it ended.
std::string LeftProcessLine(HANDLE process);

// The full path of the running executable.
std::wstring CurrentExecutablePath();

// The directory of the running executable, without a trailing separator;
// helper programs are built beside the test executables.
std::wstring CurrentExecutableDirectory();

}  // namespace base::test

#endif  // BASE_TEST_CHILD_PROCESS_H_
