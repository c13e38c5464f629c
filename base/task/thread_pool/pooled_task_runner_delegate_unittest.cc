/*
 * Tests which delegate counts as active, the error logged for a stale runner, the clearing done by
 * a destroyed delegate, and how `PooledTask` sets its run time and number. `ScopedLogCapture`
 * swaps in a handler that appends every log line to a vector while the capture lives, so the tests
 * can check severity, origin and text.
 */
#include "base/task/thread_pool/pooled_task_runner_delegate.h"

#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/task/thread_pool/pooled_task_runner_test_delegate.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::RecordingPooledTaskRunnerDelegate;
using test::ScopedActivePooledTaskRunnerDelegate;

struct CapturedLine {
  int severity;
  std::string file;
  int line;
  std::string message;
};

// The handler is a plain function with no context argument, so it reaches the capture's vector
// through this pointer. The pointer is set only while a `ScopedLogCapture` lives.
std::vector<CapturedLine>* g_captured = nullptr;

// Keeps only the text from `message_start` on, so the logger's line prefix is dropped from
// `message`.
bool CaptureLine(int severity, const char* file, int line, size_t message_start,
                 const std::string& text) {
  g_captured->push_back({severity, file, line, text.substr(message_start)});
  return true;
}

// Catches every log line through a message handler while it lives.
class ScopedLogCapture {
 public:
  // Saves the previous handler before installing its own, so the destructor can put it back.
  ScopedLogCapture() : saved_handler_(GetLogMessageHandler()) {
    g_captured = &lines_;
    SetLogMessageHandler(&CaptureLine);
  }
  ~ScopedLogCapture() {
    SetLogMessageHandler(saved_handler_);
    g_captured = nullptr;
  }

  const std::vector<CapturedLine>& lines() const { return lines_; }

 private:
  const LogMessageHandler saved_handler_;
  std::vector<CapturedLine> lines_;
};

// Ends with one more newline than the streamed text, which the logger adds at the end of the line.
constexpr char kStaleMessage[] =
    "Stale pooled_task_runner_delegate_ - task not posted. This is\n"
    "almost certainly caused by a previous test leaving a stale task\n"
    "runner in a global object, and a subsequent test triggering the\n"
    " global object to post a task to the stale task runner.\n\n";

// With none active: false and silent. With `mine` active: true for `mine`. For `other`: false,
// with exactly one error line from the fixed origin.
TEST(PooledTaskRunnerDelegateTest, MatchesOnlyTheActiveDelegate) {
  RecordingPooledTaskRunnerDelegate mine;
  RecordingPooledTaskRunnerDelegate other;
  ScopedLogCapture capture;

  EXPECT_FALSE(PooledTaskRunnerDelegate::MatchesCurrentDelegate(&mine));
  EXPECT_FALSE(PooledTaskRunnerDelegate::MatchesCurrentDelegate(nullptr));
  // With no pool at all there is nothing stale to report.
  EXPECT_TRUE(capture.lines().empty());

  ScopedActivePooledTaskRunnerDelegate active(&mine);
  EXPECT_TRUE(PooledTaskRunnerDelegate::MatchesCurrentDelegate(&mine));
  EXPECT_TRUE(capture.lines().empty());

  EXPECT_FALSE(PooledTaskRunnerDelegate::MatchesCurrentDelegate(&other));
  ASSERT_EQ(capture.lines().size(), 1u);
  const CapturedLine& line = capture.lines()[0];
  EXPECT_EQ(line.severity, kLogError);
  EXPECT_EQ(line.file, "pooled_task_runner_delegate");
  EXPECT_EQ(line.line, 45);
  EXPECT_EQ(line.message, kStaleMessage);
}

// `gone` is destroyed while active, so its destructor must clear the pointer. The survivor then
// finds none active and nothing is logged; a dangling pointer would have matched nothing and been
// reported as stale.
TEST(PooledTaskRunnerDelegateTest, DestroyedActiveDelegateLeavesNoneActive) {
  RecordingPooledTaskRunnerDelegate survivor;
  ScopedLogCapture capture;
  {
    RecordingPooledTaskRunnerDelegate gone;
    PooledTaskRunnerDelegate::SetActiveDelegate(&gone);
  }
  EXPECT_FALSE(PooledTaskRunnerDelegate::MatchesCurrentDelegate(&survivor));
  EXPECT_TRUE(capture.lines().empty());

  // Destroying a delegate that is not active leaves the active one alone.
  ScopedActivePooledTaskRunnerDelegate active(&survivor);
  { RecordingPooledTaskRunnerDelegate bystander; }
  EXPECT_TRUE(PooledTaskRunnerDelegate::MatchesCurrentDelegate(&survivor));
}

// Queue time is 100 s. Cases: zero delay gives a null (immediate) run time; 5 ms gives 100.005 s;
// the maximum delay saturates to the maximum time.
TEST(PooledTaskTest, RunTimeFromDelay) {
  const MonotonicTime queue_time = MonotonicTime() + Duration::FromSeconds(100);
  const struct {
    Duration delay;
    MonotonicTime run_time;
  } kCases[] = {
      {Duration(), MonotonicTime()},
      {Duration::FromMilliseconds(5), queue_time + Duration::FromMilliseconds(5)},
      // Saturates instead of wrapping into the past.
      {Duration::Max(), MonotonicTime::Max()},
  };
  for (const auto& test : kCases) {
    PooledTask task(FROM_HERE, BindOnce([] {}), queue_time, test.delay,
                    Duration::FromMilliseconds(3));
    EXPECT_EQ(task.queue_time, queue_time);
    EXPECT_EQ(task.delayed_run_time, test.run_time);
    EXPECT_EQ(task.leeway, Duration::FromMilliseconds(3));
    EXPECT_EQ(task.delay_policy, DelayMode::kLateLeeway);
  }
}

// With early leeway, the earliest run time is the run time minus the leeway: 101 s minus 2 ms
// gives 100.998 s.
TEST(PooledTaskTest, RunTimeGivenAndProcessWideNumbers) {
  const MonotonicTime queue_time = MonotonicTime() + Duration::FromSeconds(100);
  const MonotonicTime run_time = queue_time + Duration::FromSeconds(1);
  PooledTask first(FROM_HERE, BindOnce([] {}), queue_time, run_time, Duration::FromMilliseconds(2),
                   DelayMode::kEarlyLeeway);
  // Built second through the other constructor, so it draws a larger number from the shared
  // counter.
  PooledTask second(FROM_HERE, BindOnce([] {}), queue_time, Duration(), Duration());
  EXPECT_EQ(first.delayed_run_time, run_time);
  EXPECT_EQ(first.delay_policy, DelayMode::kEarlyLeeway);
  EXPECT_EQ(first.EarliestRunTime(), run_time - Duration::FromMilliseconds(2));
  // Both constructors draw from one counter.
  EXPECT_GT(second.sequence_num, first.sequence_num);
}

}  // namespace
}  // namespace base
