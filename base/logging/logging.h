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

#include <cstddef>
#include <ostream>

#include "base/location/code_location.h"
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

// A source path as log statements hand it on: relative to the source root
// and with backslash separators, as a Windows build names its files, so
// that logs, traces and crash keys carry no build machine's directories and
// the crash key's base name (after the last backslash) is the file's.
template <size_t N>
struct LogSourcePath {
  consteval LogSourcePath(const char (&path)[N]) {
    const char* relative = RelativeToSourceRoot(path);
    for (size_t i = 0; relative[i] != '\0'; ++i) text[i] = relative[i] == '/' ? '\\' : relative[i];
  }
  char text[N] = {};
};

// One copy per source file, made while compiling.
template <LogSourcePath kPath>
inline constexpr const char* kLogSourceFile = kPath.text;

// Turns a stream expression into void, so it fits the other branch of the
// conditional in the macros. Binds looser than << and tighter than ?:.
struct LogStreamVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace base::internal

// The calling file as log statements name it.
#define BASE_LOG_SOURCE_FILE (::base::internal::kLogSourceFile<__FILE__>)

#define BASE_INTERNAL_LAZY_STREAM(wanted, stream) \
  !(wanted) ? (void)0 : ::base::internal::LogStreamVoidify() & (stream)

#define LOG(severity)                                                                            \
  BASE_INTERNAL_LAZY_STREAM(::base::LogMessageWanted(::base::internal::kLogSeverity_##severity), \
                            ::base::LogMessage(BASE_LOG_SOURCE_FILE, __LINE__,                   \
                                               ::base::internal::kLogSeverity_##severity)        \
                                .stream())

#define LOG_IF(severity, condition)                                                       \
  BASE_INTERNAL_LAZY_STREAM(                                                              \
      ::base::LogMessageWanted(::base::internal::kLogSeverity_##severity) && (condition), \
      ::base::LogMessage(BASE_LOG_SOURCE_FILE, __LINE__,                                  \
                         ::base::internal::kLogSeverity_##severity)                       \
          .stream())

// Whether verbose statements of `level` are built in this file.
#define VLOG_IS_ON(level) ((level) <= ::base::GetVlogLevel(__FILE__, sizeof(__FILE__)))

#define VLOG(level)                            \
  BASE_INTERNAL_LAZY_STREAM(VLOG_IS_ON(level), \
                            ::base::LogMessage(BASE_LOG_SOURCE_FILE, __LINE__, -(level)).stream())

// Logs with ": " and the text of the thread's last Windows error appended.
#define SYSTEM_LOG(severity)                                                   \
  BASE_INTERNAL_LAZY_STREAM(                                                   \
      ::base::LogMessageWanted(::base::internal::kLogSeverity_##severity),     \
      ::base::SystemErrorLogMessage(BASE_LOG_SOURCE_FILE, __LINE__,            \
                                    ::base::internal::kLogSeverity_##severity, \
                                    ::base::GetLastSystemErrorCode())          \
          .stream())

// Ends the process with "Check failed: <condition>. <streamed text>: <last
// error text>" when `condition` is false. For checks of system calls only.
#define SYSTEM_CHECK(condition)          \
  BASE_INTERNAL_LAZY_STREAM(             \
      __builtin_expect(!(condition), 0), \
      ::base::CheckFailure::SystemErrorCheck(BASE_LOG_SOURCE_FILE, __LINE__, #condition).stream())

#endif  // BASE_LOGGING_LOGGING_H_
