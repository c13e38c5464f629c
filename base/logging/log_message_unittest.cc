/*
 * Tests of `LogMessage`, the logging statements and the settings that decide whether a statement
 * is built. The fixture installs `CaptureLine` as the message handler, so each emitted line lands
 * in a vector where the tests check its prefix, file name, message start and severity. The fixture
 * saves the process-wide settings when it is constructed and restores them in `TearDown`. Death
 * tests run a FATAL statement in a child process that logs only to stderr, then match that output
 * and the breakpoint exit code.
 */
#include "base/logging/log_message.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/debug/crash_keys.h"
#include "base/functional/bind.h"
#include "base/logging/logging.h"
#include "base/strings/string_printf.h"
#include "base/test/exit_code.h"
#include "base/trace_event/trace_recorder_for_testing.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// One line as the handler received it; `message_start` is an index into `text`.
struct CapturedLine {
  int severity;
  std::string file;
  int line;
  size_t message_start;
  std::string text;
};

// The handler is a plain function pointer with no context, so it reaches the fixture's vector
// through this global, which is set in `SetUp` and cleared in `TearDown`.
std::vector<CapturedLine>* g_captured = nullptr;

bool CaptureLine(int severity, const char* file, int line, size_t message_start,
                 const std::string& text) {
  // Returning true marks the line as handled, so no output receives it.
  g_captured->push_back({severity, file, line, message_start, text});
  return true;
}

// Logs into `lines()` through a message handler, so nothing reaches an
// output, and puts every process-wide setting back afterwards.
class LogMessageTest : public testing::Test {
 protected:
  void SetUp() override {
    // Set before the handler is installed, because `CaptureLine` dereferences it without a check.
    g_captured = &lines_;
    SetLogMessageHandler(&CaptureLine);
    // With all four items off, the prefix is just "[SEVERITY:file(line)] ", which is what the
    // exact-text tests expect.
    SetLogItems(false, false, false, false);
  }
  void TearDown() override {
    g_captured = nullptr;
    // Level and destination are written directly. `SetLogMessageHandler` runs last because it
    // calls `UpdateMinWantedSeverity`, which recomputes the wanted minimum from the restored
    // values.
    internal::g_min_log_level = saved_min_level_;
    internal::g_log_destination = saved_destination_;
    SetLogItems(saved_items_[0], saved_items_[1], saved_items_[2], saved_items_[3]);
    SetLogPrefix(saved_prefix_);
    SetLogMessageHandler(saved_handler_);
  }

  // Sets the settings that `LogMessageWanted` reads.
  void SetWantedSettings(int min_level, LogDestination destination, bool handler) {
    internal::g_min_log_level = min_level;
    internal::g_log_destination = destination;
    // Must come after the two writes above: its `UpdateMinWantedSeverity` call is what makes the
    // new level and destination reach `LogMessageWanted`.
    SetLogMessageHandler(handler ? &CaptureLine : nullptr);
  }

  const std::vector<CapturedLine>& lines() const { return lines_; }

 private:
  std::vector<CapturedLine> lines_;
  // These initialisers run when the fixture is constructed, before `SetUp` changes anything, so
  // they hold the values to restore.
  const int32_t saved_min_level_ = internal::g_min_log_level;
  const LogDestination saved_destination_ = internal::g_log_destination;
  const bool saved_items_[4] = {internal::g_log_process_id, internal::g_log_thread_id,
                                internal::g_log_timestamp, internal::g_log_tick_count};
  const char* const saved_prefix_ = internal::g_log_prefix;
  const LogMessageHandler saved_handler_ = internal::g_log_message_handler;
};

TEST_F(LogMessageTest, PrefixShowsTheChosenItemsInOrder) {
  // Process and thread ids in decimal, each followed by a colon, e.g. "1234:5678:".
  const std::string ids =
      FormatToString("%lu:%lu:", ::GetCurrentProcessId(), ::GetCurrentThreadId());
  struct Case {
    bool process_id, thread_id, timestamp, tick_count;
    std::string pattern;
  };
  const Case cases[] = {
      {false, false, false, false, ""},
      {true, true, false, false, ids},
      {false, false, true, false, R"(\d{4}/\d{6}\.\d{3}:)"},
      {false, false, false, true, R"(\d+:)"},
      {true, true, true, true, ids + R"(\d{4}/\d{6}\.\d{3}:\d+:)"},
  };
  for (const Case& c : cases) {
    SetLogItems(c.process_id, c.thread_id, c.timestamp, c.tick_count);
    // The temporary's destructor runs at the end of this full expression, so the line has been
    // captured before the assertion below.
    LogMessage(__FILE__, 42, kLogWarning).stream() << "text";
    ASSERT_FALSE(lines().empty());
    const CapturedLine& line = lines().back();
    EXPECT_TRUE(std::regex_match(
        line.text,
        std::regex(R"(\[)" + c.pattern + R"(WARNING:log_message_unittest\.cc\(42\)\] text\n)")))
        << line.text;
    // `message_start` points past "] ", so the substring is only the streamed text and its
    // newline.
    EXPECT_EQ(line.text.substr(line.message_start), "text\n");
    EXPECT_EQ(line.severity, kLogWarning);
    EXPECT_EQ(line.line, 42);
  }
}

// Backslashes because `LogSourcePath` makes the path relative to the source root and turns each
// '/' into '\\'.
constexpr char kThisFile[] = "base\\logging\\log_message_unittest.cc";

// Statements name their file by its path in the source tree, never by where
// the tree was on the build machine.
TEST_F(LogMessageTest, StatementsHandOnTheSourceRelativePath) {
  // The recorder collects one "LogMessage" trace event per statement, and the file field in each
  // event must carry the same relative path as the handler sees.
  TraceRecorderForTesting recorder({"log"});
  LOG(WARNING) << "relative";
  SYSTEM_LOG(ERROR) << "also";
  recorder.Stop();
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0].file, kThisFile);
  EXPECT_EQ(lines()[1].file, kThisFile);
  const std::vector<RecordedTraceEvent> events = recorder.GetEvents("LogMessage");
  ASSERT_EQ(events.size(), 2u);
  const TraceEventRecord* message = events[0].record.FindNested(21);
  ASSERT_NE(message, nullptr);
  ASSERT_NE(message->Find(1), nullptr);
  EXPECT_EQ(message->Find(1)->text, kThisFile);
}

TEST_F(LogMessageTest, PrefixTextComesFirst) {
  SetLogPrefix("quib");
  SetLogItems(true, false, false, false);
  // The prefix text comes before the items, e.g. "[quib:1234:INFO:f.cc(1)] x\n".
  LogMessage("f.cc", 1, kLogInfo).stream() << "x";
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].text,
            FormatToString("[quib:%lu:INFO:f.cc(1)] x\n", ::GetCurrentProcessId()));
}

TEST_F(LogMessageTest, SeverityNamesAndFileBaseNames) {
  struct Case {
    int severity;
    const char* file;
    const char* expected;
  };
  // Severities above FATAL print as UNKNOWN, and -N prints as VERBOSEN. The base name follows the
  // last '/' or '\\', so a trailing separator leaves it empty.
  const Case cases[] = {
      {kLogInfo, "a.cc", "[INFO:a.cc(7)] m\n"},
      {kLogWarning, "dir/a.cc", "[WARNING:a.cc(7)] m\n"},
      {kLogError, "..\\..\\quib\\core\\node.cc", "[ERROR:node.cc(7)] m\n"},
      {kLogFatal + 1, "a.cc", "[UNKNOWN:a.cc(7)] m\n"},
      {-1, "a.cc", "[VERBOSE1:a.cc(7)] m\n"},
      {-3, "a.cc", "[VERBOSE3:a.cc(7)] m\n"},
      // The last separator of either kind ends the directory part.
      {kLogInfo, "base\\x/y", "[INFO:y(7)] m\n"},
      {kLogInfo, "trailing/", "[INFO:(7)] m\n"},
  };
  for (const Case& c : cases) {
    LogMessage(c.file, 7, c.severity).stream() << "m";
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back().text, c.expected);
  }
}

TEST_F(LogMessageTest, ErrorStateIsClearedWhileStreamingAndRestoredAfter) {
  // `SavedErrorState` in the constructor saves these values and clears both. Because it is the
  // last member, it is destroyed first, which puts ERANGE and 1234 back when the block ends.
  errno = ERANGE;
  ::SetLastError(1234);
  {
    LogMessage message(__FILE__, __LINE__, kLogInfo);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(::GetLastError(), 0u);
    // Whatever the streamed code and the outputs do to them.
    errno = EINVAL;
    ::SetLastError(5);
    message.stream() << "x";
  }
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(::GetLastError(), 1234u);
}

TEST_F(LogMessageTest, SystemLogAppendsTheErrorTakenBeforeTheStatement) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  // The error code is read as a constructor argument, before the right-hand operands run. The
  // comma operand's ERROR_FILE_NOT_FOUND therefore does not reach the text, which shows 0x5
  // (ERROR_ACCESS_DENIED).
  SYSTEM_LOG(ERROR) << "open" << (::SetLastError(ERROR_FILE_NOT_FOUND), "ed");
  ASSERT_EQ(lines().size(), 1u);
  const std::string& text = lines()[0].text;
  EXPECT_TRUE(std::regex_match(text.substr(lines()[0].message_start),
                               std::regex(R"(opened: [^\r\n]+ \(0x5\)\n)")))
      << text;
  // The statement leaves the last error as it found it.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(LogMessageTest, LogMessageWantedFollowsLevelDestinationAndHandler) {
  struct Case {
    int min_level;
    LogDestination destination;
    bool handler;
    int severity;
    bool wanted;
  };
  // Worked through `UpdateMinWantedSeverity`: with kLogToNone and no handler, the minimum becomes
  // max(0, 2) = 2, so WARNING (1) is dropped and ERROR (2) is kept. A level of 5 is capped at
  // min(5, 3) = 3, so FATAL (3) still passes, while a level of 3 drops ERROR (2).
  const Case cases[] = {
      {0, kLogToFile, false, kLogInfo, true},
      {0, kLogToFile, false, -1, false},
      {-2, kLogToStderr, false, -2, true},
      {-2, kLogToStderr, false, -3, false},
      {1, kLogToStderr, false, kLogInfo, false},
      {1, kLogToStderr, false, kLogWarning, true},
      // Nowhere to write: only errors, which go to stderr.
      {0, kLogToNone, false, kLogWarning, false},
      {0, kLogToNone, false, kLogError, true},
      {0, kLogToNone, true, kLogInfo, true},
      // A minimum level past ERROR still builds FATAL, so it still ends the
      // process.
      {3, kLogToStderr, false, kLogError, false},
      {5, kLogToStderr, false, kLogFatal, true},
      {5, kLogToNone, false, kLogFatal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatToString("min %d destination %d handler %d severity %d", c.min_level,
                                c.destination, c.handler, c.severity));
    SetWantedSettings(c.min_level, c.destination, c.handler);
    EXPECT_EQ(LogMessageWanted(c.severity), c.wanted);
  }
}

TEST_F(LogMessageTest, UnwantedStatementsEvaluateNothing) {
  // Here the wanted minimum is 2, so the conditional in `BASE_INTERNAL_LAZY_STREAM` takes its
  // `(void)0` branch and `touch()` is never called.
  SetWantedSettings(0, kLogToNone, false);
  int evaluated = 0;
  auto touch = [&evaluated] { return ++evaluated; };
  LOG(INFO) << touch();
  LOG(WARNING) << touch();
  VLOG(1) << touch();
  EXPECT_EQ(evaluated, 0);

  // Level -1 with a handler lowers the wanted minimum to -1.
  SetWantedSettings(-1, kLogToStderr, true);
  LOG(INFO) << touch();
  VLOG(1) << touch();
  VLOG(2) << touch();
  // The two calls come from LOG(INFO) and VLOG(1). The second captured line has severity -1,
  // because VLOG builds its message at -(level).
  EXPECT_EQ(evaluated, 2);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1].severity, -1);
}

TEST_F(LogMessageTest, StatementsNestInIfElseWithoutBraces) {
  bool took_else = false;
  // The macro expands to one conditional expression with no `if` of its own, so this `else` pairs
  // with the test's `if`.
  if (false)
    LOG(INFO) << "never";
  else
    took_else = true;
  EXPECT_TRUE(took_else);
  EXPECT_TRUE(lines().empty());
}

// Death tests: the child writes to stderr only, which gtest reads.
void UseStderrOnly() { InitLogging({kLogToStderr, nullptr}); }

// With no fatal handler, `EndProcess` traps, which gives the breakpoint exit code after the line
// has reached stderr.
TEST(LogMessageDeathTest, FatalWithoutHandlerTraps) {
  EXPECT_EXIT(
      {
        UseStderrOnly();
        LOG(FATAL) << "boom";
      },
      test::ExitedWithExactCode(test::kBreakpointExitCode),
      R"(FATAL:log_message_unittest\.cc\(\d+\)\] boom)");
}

// The handler gets the file exactly as passed, not its base name, and the message without its
// prefix. `rest` is 1 byte long: the trailing newline. The process still traps after the handler
// returns.
TEST(LogMessageDeathTest, FatalHandlerGetsMessageAndProcessStillTraps) {
  EXPECT_EXIT(
      {
        UseStderrOnly();
        ScopedFatalLogHandler handler(
            BindRepeating([](const char* file, int line, StringSpan message, StringSpan rest) {
              std::fprintf(stderr, "handler %s %d [%s] rest %zu\n", file, line,
                           message.ToString().c_str(), static_cast<size_t>(rest.size()));
              std::fflush(stderr);
            }));
        LogMessage("dir\\f.cc", 12, kLogFatal).stream() << "boom";
      },
      test::ExitedWithExactCode(test::kBreakpointExitCode),
      R"(handler dir\\f\.cc 12 \[boom\] rest 1)");
}

// `inner` is constructed later, so it is last on the handler stack and is the one `EndProcess`
// runs.
TEST(LogMessageDeathTest, InnermostFatalHandlerRuns) {
  EXPECT_EXIT(
      {
        UseStderrOnly();
        auto print = [](const char* tag) {
          return BindRepeating(
              [](const char* tag, const char*, int, StringSpan, StringSpan) {
                std::fprintf(stderr, "%s ran\n", tag);
                std::fflush(stderr);
              },
              tag);
        };
        ScopedFatalLogHandler outer(print("outer"));
        ScopedFatalLogHandler inner(print("inner"));
        LOG(FATAL) << "boom";
      },
      test::ExitedWithExactCode(test::kBreakpointExitCode), "inner ran");
}

// Prints what the library asks of a crash reporter.
class PrintingCrashKeys : public CrashKeyImplementation {
 public:
  // Hands back `this` as the key handle. `Set` ignores the handle, so the pointer only needs to be
  // returned.
  CrashKeyString* Allocate(const char* name, size_t value_size) override {
    std::fprintf(stderr, "allocate %s %zu\n", name, value_size);
    return reinterpret_cast<CrashKeyString*>(this);
  }
  void Set(CrashKeyString*, StringSpan value) override {
    std::fprintf(stderr, "set <%s>\n", value.ToString().c_str());
    std::fflush(stderr);
  }
};

// The key is named "LOG_FATAL" with a 1024-byte value of "<base name>:<line>: <message>\n".
TEST(LogMessageDeathTest, FatalSetsCrashKeyWithBackslashBaseName) {
  // Only a backslash separates in the key: base\x/y shows as x/y.
  EXPECT_EXIT(
      {
        UseStderrOnly();
        static PrintingCrashKeys crash_keys;
        SetCrashKeyImplementation(&crash_keys);
        LogMessage("base\\x/y", 12, kLogFatal).stream() << "boom";
      },
      test::ExitedWithExactCode(test::kBreakpointExitCode),
      "allocate LOG_FATAL 1024\nset <x/y:12: boom\n>");
}

// The crash key shows the statement's file name, not a build path.
TEST(LogMessageDeathTest, FatalStatementSetsCrashKeyWithTheFileName) {
  // LOG passes `kLogSourceFile`, whose separators are backslashes, so the key's base name is
  // exactly "log_message_unittest.cc".
  EXPECT_EXIT(
      {
        UseStderrOnly();
        static PrintingCrashKeys crash_keys;
        SetCrashKeyImplementation(&crash_keys);
        LOG(FATAL) << "boom";
      },
      test::ExitedWithExactCode(test::kBreakpointExitCode),
      "set <log_message_unittest\\.cc:\\d+: boom");
}

// An empty condition gives "Check failed: . ", then the streamed text, then ": <error text> (0x6)"
// for ERROR_INVALID_HANDLE, which was read by `SystemErrorCheckNoCondition`.
TEST(LogMessageDeathTest, FailedSystemCheckWithoutCondition) {
  EXPECT_EXIT(
      {
        UseStderrOnly();
        ::SetLastError(ERROR_INVALID_HANDLE);
        CheckFailure::SystemErrorCheckNoCondition(__FILE__, __LINE__).stream() << "text";
      },
      test::ExitedWithExactCode(test::kBreakpointExitCode),
      R"(\] Check failed: \. text: .* \(0x6\))");
}

}  // namespace
}  // namespace base
