// The logging and fatal-check statements.
//
//   LOG(WARNING) << "queue is " << size << " long";
//   VLOG(2) << "woke up";
//   SYSTEM_LOG(ERROR) << "CreateFileW";        // appends ": <error text>"
//   SYSTEM_CHECK(::CloseHandle(handle)) << name;
//
// A statement that is not wanted (see `LogMessageWanted` and `GetVlogLevel`)
// costs one test and evaluates none of its streamed operands. A FATAL
// statement and a failed SYSTEM_CHECK write their line to every output and
// end the process. Plain invariant checks are CHECK in base/check.h: they
// trap without a message.

#ifndef BASE_LOGGING_LOGGING_H_
#define BASE_LOGGING_LOGGING_H_

#include <ostream>

#include "base/logging/log_message.h"
#include "base/logging/log_settings.h"
#include "base/logging/system_error.h"
#include "base/logging/vlog.h"

namespace base::internal {

// The severities by the names the macros take. ERROR is also a macro of the
// Windows headers; the macros paste the name before it can expand.
inline constexpr int kLogSeverity_INFO = kLogInfo;
inline constexpr int kLogSeverity_WARNING = kLogWarning;
inline constexpr int kLogSeverity_ERROR = kLogError;
inline constexpr int kLogSeverity_FATAL = kLogFatal;

// Turns a stream expression into void, so it fits the other branch of the
// conditional in the macros. Binds looser than << and tighter than ?:.
struct LogStreamVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace base::internal

#define BASE_INTERNAL_LAZY_STREAM(wanted, stream) \
  !(wanted) ? (void)0 : ::base::internal::LogStreamVoidify() & (stream)

#define LOG(severity)                                                      \
  BASE_INTERNAL_LAZY_STREAM(                                               \
      ::base::LogMessageWanted(::base::internal::kLogSeverity_##severity), \
      ::base::LogMessage(__FILE__, __LINE__, ::base::internal::kLogSeverity_##severity).stream())

#define LOG_IF(severity, condition)                                                       \
  BASE_INTERNAL_LAZY_STREAM(                                                              \
      ::base::LogMessageWanted(::base::internal::kLogSeverity_##severity) && (condition), \
      ::base::LogMessage(__FILE__, __LINE__, ::base::internal::kLogSeverity_##severity).stream())

// Whether verbose statements of `level` are built in this file.
#define VLOG_IS_ON(level) ((level) <= ::base::GetVlogLevel(__FILE__, sizeof(__FILE__)))

#define VLOG(level)                            \
  BASE_INTERNAL_LAZY_STREAM(VLOG_IS_ON(level), \
                            ::base::LogMessage(__FILE__, __LINE__, -(level)).stream())

// Logs with ": " and the text of the thread's last Windows error appended.
#define SYSTEM_LOG(severity)                                                                       \
  BASE_INTERNAL_LAZY_STREAM(                                                                       \
      ::base::LogMessageWanted(::base::internal::kLogSeverity_##severity),                         \
      ::base::SystemErrorLogMessage(__FILE__, __LINE__, ::base::internal::kLogSeverity_##severity, \
                                    ::base::GetLastSystemErrorCode())                              \
          .stream())

// Ends the process with "Check failed: <condition>. <streamed text>: <last
// error text>" when `condition` is false. For checks of system calls only.
#define SYSTEM_CHECK(condition)          \
  BASE_INTERNAL_LAZY_STREAM(             \
      __builtin_expect(!(condition), 0), \
      ::base::CheckFailure::SystemErrorCheck(__FILE__, __LINE__, #condition).stream())

#endif  // BASE_LOGGING_LOGGING_H_
