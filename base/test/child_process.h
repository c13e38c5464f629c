// Runs a child process from Windows code and reports exactly how it ended.
//
// Under Wine the Linux exit status keeps only the low byte of a Windows exit
// code, so tests that expect a crash code (0x80000003 and the like) must read
// GetExitCodeProcess from inside Windows. Every such test goes through here.

#ifndef BASE_TEST_CHILD_PROCESS_H_
#define BASE_TEST_CHILD_PROCESS_H_

#include <cstdint>
#include <string>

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

// Starts `command_line` (program first, quoted as the caller wants it), waits
// for it without a time limit and returns its exit code and output.
ChildProcessResult RunChildProcess(const std::wstring& command_line);

// The full path of the running executable.
std::wstring CurrentExecutablePath();

// The directory of the running executable, without a trailing separator;
// helper programs are built beside the test executables.
std::wstring CurrentExecutableDirectory();

}  // namespace base::test

#endif  // BASE_TEST_CHILD_PROCESS_H_
