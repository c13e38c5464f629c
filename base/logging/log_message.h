// One log statement: the caller streams text into a `LogMessage`, and its
// destructor writes the finished line to the configured outputs. A FATAL
// message ends the process after it has been written.
//
// Use the macros of base/logging/logging.h rather than these classes.

#ifndef BASE_LOGGING_LOG_MESSAGE_H_
#define BASE_LOGGING_LOG_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>

#include "base/containers/ring_deque.h"
#include "base/functional/callback.h"
#include "base/saved_error_state.h"
#include "base/strings/string_span.h"

namespace base {

class LogMessage {
 public:
  // Writes the line prefix. `file` is the source path as the caller has it
  // (usually __FILE__) and must outlive the message; never null.
  LogMessage(const char* file, int line, int severity);
  // Emits the line; at kLogFatal then ends the process.
  virtual ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }
  int severity() const { return severity_; }
  // Where the message proper begins, after the prefix.
  size_t message_start() const { return message_start_; }

 private:
  void WritePrefix();
  void SetFatalCrashKey(const std::string& text) const;
  // Runs the innermost fatal handler, if any, then traps. Never returns.
  [[noreturn]] void EndProcess(const std::string& text, size_t message_end) const;

  int32_t severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  const char* file_;
  int32_t line_;
  // Declared last: destroyed first, so errno and the last error are back
  // before the stream goes.
  SavedErrorState saved_error_state_;
};

// A message that ends with ": " and the text of a Windows error code.
class SystemErrorLogMessage : public LogMessage {
 public:
  // `error` is read by the caller before anything can change it.
  SystemErrorLogMessage(const char* file, int line, int severity, uint32_t error);
  ~SystemErrorLogMessage() override;

  uint32_t error() const { return error_; }

 private:
  uint32_t error_;
};

// A failed check of a system call: owns a FATAL `SystemErrorLogMessage`
// that is emitted, ending the process, when the failure is destroyed.
class CheckFailure {
 public:
  // Reads the thread's last error, then starts "Check failed: <condition>. ".
  static CheckFailure SystemErrorCheck(const char* file, int line, const char* condition);
  // The same with an empty condition.
  static CheckFailure SystemErrorCheckNoCondition(const char* file, int line);

  CheckFailure(CheckFailure&&) noexcept = default;
  CheckFailure& operator=(CheckFailure&&) = delete;
  // Emits the message and ends the process (unless moved from).
  ~CheckFailure();

  std::ostream& stream() { return message_->stream(); }

 private:
  explicit CheckFailure(std::unique_ptr<LogMessage> message);

  std::unique_ptr<LogMessage> message_;
};

// Runs instead of the trap of a FATAL message: (file, line, the message
// without prefix, the rest of the line after the message). The process still
// ends when the handler returns.
using FatalLogHandler =
    RepeatingCallback<void(const char* file, int line, StringSpan message, StringSpan rest)>;

// Makes `handler` the innermost fatal handler while the scope lives. Hosts
// (and tests) use it during start-up; nothing in this library does.
class ScopedFatalLogHandler {
 public:
  explicit ScopedFatalLogHandler(FatalLogHandler handler);
  ~ScopedFatalLogHandler();

  ScopedFatalLogHandler(const ScopedFatalLogHandler&) = delete;
  ScopedFatalLogHandler& operator=(const ScopedFatalLogHandler&) = delete;
};

namespace internal {

// The process's fatal handlers; the innermost is the last.
RingDeque<FatalLogHandler>& FatalLogHandlerStack();

}  // namespace internal
}  // namespace base

#endif  // BASE_LOGGING_LOG_MESSAGE_H_
