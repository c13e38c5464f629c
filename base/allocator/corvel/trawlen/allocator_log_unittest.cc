/*
 * Tests allocator logging. Most cases run allocator_log_probe.exe as a child process and search
 * what it wrote to standard error for expected and forbidden text. That is how the default and
 * raised levels, the verbose levels, the survival line and the FATAL trap are checked. In-process
 * tests cover the hook taking a message over, the restored errno and last error, verbosity derived
 * from the minimum level, and number formatting.
 */
#include "base/allocator/corvel/trawlen/allocator_log.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Runs the probe with one scenario and returns what it wrote.
test::ChildProcessResult RunProbe(const std::wstring& scenario) {
  // The executable path is quoted so a directory with spaces still parses as one argument.
  return test::RunChildProcess(L"\"" + test::CurrentExecutableDirectory() +
                               L"\\allocator_log_probe.exe\" " + scenario);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(AllocatorLogTest, WritesAtAndAboveTheMinimumLevelWithPrefix) {
  const test::ChildProcessResult result = RunProbe(L"default");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_TRUE(Contains(result.output, "[INFO:thing.cc(12)] info 42\n")) << result.output;
  EXPECT_TRUE(Contains(result.output, "[WARNING:other.cc(7)] warning -5\n")) << result.output;
  EXPECT_TRUE(Contains(result.output, "[UNKNOWN:x.cc(2)] odd severity\n")) << result.output;
  // Severity -1 is below the default minimum of 0.
  EXPECT_FALSE(Contains(result.output, "verbose one")) << result.output;
  // The survival line is verbose level 2: not at the default level.
  EXPECT_FALSE(Contains(result.output, "quarantine size")) << result.output;
  EXPECT_TRUE(Contains(result.output, "done\n")) << result.output;
}

TEST(AllocatorLogTest, NothingBelowARaisedLevel) {
  const test::ChildProcessResult result = RunProbe(L"error");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  EXPECT_TRUE(Contains(result.output, "[ERROR:x.cc(4)] shown error\n")) << result.output;
  EXPECT_FALSE(Contains(result.output, "hidden warning")) << result.output;
}

TEST(AllocatorLogTest, VerboseLevelsAndTheSurvivalLine) {
  const test::ChildProcessResult result = RunProbe(L"verbose2");
  ASSERT_TRUE(result.started);
  EXPECT_TRUE(Contains(result.output, "[VERBOSE2:x.cc(5)] verbose two\n")) << result.output;
  EXPECT_FALSE(Contains(result.output, "verbose three")) << result.output;
  EXPECT_TRUE(Contains(result.output,
                       "[VERBOSE2:stats_collector.cc(89)] quarantine size: 4096 -> 1024, swept "
                       "bytes: 3072, survival rate: 0.25\n"))
      << result.output;
  EXPECT_FALSE(Contains(result.output, "discarded")) << result.output;
}

TEST(AllocatorLogTest, FatalWritesThenTraps) {
  const test::ChildProcessResult result = RunProbe(L"fatal");
  ASSERT_TRUE(result.started);
  // FATAL must end the probe through ImmediateCrash, so "done" is never reached.
  EXPECT_EQ(result.exit_code, test::kBreakpointExitCode);
  EXPECT_TRUE(Contains(result.output, "[FATAL:x.cc(8)] fatal text\n")) << result.output;
  EXPECT_FALSE(Contains(result.output, "after fatal")) << result.output;
}

struct HookRecord {
  int32_t severity;
  int line;
  size_t message_start;
  std::string text;
};
// TakeEverything appends to this list; a test points it at a local vector for its duration.
std::vector<HookRecord>* g_hook_records = nullptr;

bool TakeEverything(int32_t severity, const char*, int line, size_t message_start,
                    const char* text) {
  g_hook_records->push_back({severity, line, message_start, text});
  // Returning true means nothing is written and the FATAL message does not trap.
  return true;
}

TEST(AllocatorLogTest, HookTakesMessagesAndFatalDoesNotTrap) {
  std::vector<HookRecord> records;
  g_hook_records = &records;
  SetAllocatorLogHook(&TakeEverything);
  // These nonzero values show that the log statement restores the caller's error state.
  errno = 33;
  ::SetLastError(77);
  AllocatorLogMessage("dir/file.cc", 21, kAllocatorLogFatal).stream() << "taken over";
  // The statement leaves the error state as it found it.
  EXPECT_EQ(errno, 33);
  EXPECT_EQ(::GetLastError(), 77u);
  SetAllocatorLogHook(nullptr);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, kAllocatorLogFatal);
  EXPECT_EQ(records[0].line, 21);
  EXPECT_EQ(records[0].text, "[FATAL:file.cc(21)] taken over\n");
  // message_start points just past the prefix, so the substring is the caller's text with its
  // newline.
  EXPECT_EQ(records[0].text.substr(records[0].message_start), "taken over\n");
}

TEST(AllocatorLogTest, VerbosityFollowsTheMinimumLevel) {
  const struct {
    int32_t minimum;
    int32_t verbosity;
  } cases[] = {{0, 0}, {-2, 2}, {-5, 5}, {1, -1}, {3, -1}};
  for (const auto& c : cases) {
    SetAllocatorMinimumLogLevel(c.minimum);
    EXPECT_EQ(AllocatorVerbosity(), c.verbosity) << c.minimum;
  }
  // The default minimum is put back so later tests see unchanged filtering.
  SetAllocatorMinimumLogLevel(0);
}

TEST(AllocatorLogTest, StreamFormatsNumbers) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.25, "0.25"}, {1.0 / 3, "0.333333"}, {1234567.0, "1.23457e+06"}, {0, "0"}};
  for (const auto& c : cases) {
    AllocatorLogStream stream;
    stream << c.value;
    EXPECT_STREQ(stream.text(), c.text);
  }
  AllocatorLogStream stream;
  // These are the extremes of both integer paths, including INT64_MIN, which relies on the
  // unsigned negation.
  stream << uint64_t{18446744073709551615u} << ' ' << int64_t{-9223372036854775807 - 1};
  EXPECT_STREQ(stream.text(), "18446744073709551615 -9223372036854775808");
}

}  // namespace
}  // namespace base
