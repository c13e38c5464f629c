/*
 * Builds one log line per LogMessage: the constructor writes a bracketed prefix and records where
 * the body begins, callers stream the body, and the destructor ends the line and sends it out. The
 * destructor emits a trace event, sets a crash key for FATAL, then offers the text to an installed
 * handler before falling back to the debugger, stderr and the log file. FATAL then ends the
 * process after running the innermost handler pushed by ScopedFatalLogHandler.
 */
#include "base/logging/log_message.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/debug/activity_tracker.h"
#include "base/debug/crash_keys.h"
#include "base/immediate_crash.h"
#include "base/logging/log_settings.h"
#include "base/logging/system_error.h"
#include "base/strings/string_printf.h"
#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

constexpr size_t kFatalCrashKeySize = 1024;
// Field numbers of the "LogMessage" trace event's record.
constexpr uint32_t kLogMessageField = 21;
constexpr uint32_t kSourceFileField = 1;
constexpr uint32_t kSourceLineField = 2;
constexpr uint32_t kBodyField = 3;

// Guards the "LOG_FATAL" crash-key step against a FATAL message logged from
// inside it. A plain flag: a second thread dying at the same time only loses
// its crash key.
bool g_setting_fatal_crash_key = false;

const char* SeverityName(int severity) {
  switch (severity) {
    case kLogInfo:
      return "INFO";
    case kLogWarning:
      return "WARNING";
    case kLogError:
      return "ERROR";
    case kLogFatal:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

// The text after the last of `separators`, or all of it.
const char* AfterLastOf(const char* path, const char* separators) {
  const char* base_name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (std::strchr(separators, *p) != nullptr) base_name = p + 1;
  }
  return base_name;
}

void WriteToStderr(const std::string& text) {
  const char* data = text.data();
  size_t remaining = text.size();
  while (remaining > 0) {
    // Loops because a write may take only part of the text; a negative result drops the rest.
    const int written = ::_write(2, data, static_cast<unsigned>(remaining));
    if (written < 0) return;
    data += written;
    remaining -= static_cast<size_t>(written);
  }
}

// The message without its prefix, newline included.
const char* MessageBody(const std::string& text, size_t message_start) {
  // Clamped so that a start past the end gives the empty tail rather than reading past the
  // terminator.
  return text.c_str() + std::min(message_start, text.size());
}

void EmitTraceEvent(const char* file, int line, const std::string& text, size_t message_start) {
  static const TraceCategory* const category = GetTraceCategory("log");
  if (category->state() == 0) return;
  EmitInstantTraceEvent(category, "LogMessage", [&](TraceEventRecord& record) {
    TraceEventRecord* const message = record.BeginNested(kLogMessageField);
    message->AppendText(kSourceFileField, file);
    message->AppendUint(kSourceLineField, static_cast<uint64_t>(line));
    message->AppendText(kBodyField, MessageBody(text, message_start));
  });
}

}  // namespace

namespace internal {

RingDeque<FatalLogHandler>& FatalLogHandlerStack() {
  // Allocated once and never freed, so no destructor of the stack runs at process exit.
  static RingDeque<FatalLogHandler>* const stack = new RingDeque<FatalLogHandler>;
  return *stack;
}

}  // namespace internal

LogMessage::LogMessage(const char* file, int line, int severity)
    : severity_(severity), file_(file), line_(line) {
  WritePrefix();
}

void LogMessage::WritePrefix() {
  std::string prefix = "[";
  if (internal::g_log_prefix != nullptr) AppendFormat(&prefix, "%s:", internal::g_log_prefix);
  if (internal::g_log_process_id) AppendFormat(&prefix, "%lu:", ::GetCurrentProcessId());
  if (internal::g_log_thread_id) AppendFormat(&prefix, "%u:", PlatformThread::CurrentId());
  if (internal::g_log_timestamp) {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    AppendFormat(&prefix, "%02u%02u/%02u%02u%02u.%03u:", now.wMonth, now.wDay, now.wHour,
                 now.wMinute, now.wSecond, now.wMilliseconds);
  }
  if (internal::g_log_tick_count) AppendFormat(&prefix, "%lu:", ::GetTickCount());
  if (severity_ >= 0) {
    prefix += SeverityName(severity_);
  } else {
    // Negative severities are verbose levels: -2 gives "VERBOSE2".
    AppendFormat(&prefix, "VERBOSE%d", -severity_);
  }
  AppendFormat(&prefix, ":%s(%d)] ", AfterLastOf(file_, "/\\"), line_);
  stream_ << prefix;
  message_start_ = prefix.size();
}

LogMessage::~LogMessage() {
  // Taken before endl, so message_end marks the end of the body without the newline.
  const size_t message_end = static_cast<size_t>(stream_.tellp());
  stream_ << std::endl;
  const std::string text = stream_.str();

  EmitTraceEvent(file_, line_, text, message_start_);
  if (severity_ == kLogFatal) SetFatalCrashKey(text);

  // A handler returning true takes over the message, and none of the destinations below get it.
  const bool handled =
      internal::g_log_message_handler != nullptr &&
      internal::g_log_message_handler(severity_, file_, line_, message_start_, text);
  if (!handled) {
    const LogDestination destination = internal::g_log_destination;
    if (destination & kLogToDebugger) ::OutputDebugStringA(text.c_str());
    // Errors and fatals also go to stderr when no destination other than the file is set, as with
    // kLogToFile alone or with none at all.
    if ((destination & kLogToStderr) ||
        (severity_ >= kLogError && (destination & ~kLogToFile) == 0)) {
      WriteToStderr(text);
    }
    if ((destination & kLogToFile) && internal::OpenLogFile()) internal::WriteToLogFile(text);
  }

  if (severity_ == kLogFatal) EndProcess(text, message_end);
}

void LogMessage::SetFatalCrashKey(const std::string& text) const {
  // Stops a FATAL log made while the key is being set from re-entering here.
  if (g_setting_fatal_crash_key) return;
  g_setting_fatal_crash_key = true;
  static CrashKeyString* const key = AllocateCrashKeyString("LOG_FATAL", kFatalCrashKeySize);
  // Only a backslash separates here: the key shows what the build gave as
  // the path's last component.
  SetCrashKeyString(key, FormatToString("%s:%d: %s", AfterLastOf(file_, "\\"), line_,
                                        MessageBody(text, message_start_)));
  g_setting_fatal_crash_key = false;
}

void LogMessage::EndProcess(const std::string& text, size_t message_end) const {
  if (ActivityTracker* const tracker = ActivityTracker::Get()) tracker->RecordLogMessage(text);

  // Kept on the stack for crash dumps, which often lack the heap.
  char text_copy[1024];
  std::memset(text_copy, 0xAA, sizeof(text_copy));
  // At most 1023 bytes are kept, leaving room for the terminator; a longer message is cut off.
  const size_t copied = std::min(text.size(), sizeof(text_copy) - 1);
  std::memcpy(text_copy, text.data(), copied);
  text_copy[copied] = '\0';
  // The empty asm takes the buffer's address and clobbers memory, so the compiler must keep the
  // stores into the copy.
  __asm__ volatile("" : : "r"(text_copy) : "memory");

  RingDeque<FatalLogHandler>& handlers = internal::FatalLogHandlerStack();
  if (!handlers.empty()) {
    // Only the most recently pushed handler runs.
    const FatalLogHandler handler = handlers.back();
    const StringSpan all(text);
    const size_t start = std::min(message_start_, message_end);
    // The handler gets the body without prefix or newline, then the text from message_end on,
    // which is the newline that endl added.
    handler.Run(file_, line_, all.substr(start, message_end - start), all.substr(message_end));
  }
  // Also after a handler: a failed check that returned would run on with
  // the broken invariant.
  ImmediateCrash();
}

SystemErrorLogMessage::SystemErrorLogMessage(const char* file, int line, int severity,
                                             uint32_t error)
    : LogMessage(file, line, severity), error_(error) {}

SystemErrorLogMessage::~SystemErrorLogMessage() {
  // This destructor runs before LogMessage's, so the error text is part of the line before it is
  // emitted.
  stream() << ": " << SystemErrorCodeToText(error_);
}

CheckFailure::CheckFailure(std::unique_ptr<LogMessage> message) : message_(std::move(message)) {}

// Destroying the message emits it here, and a FATAL one ends the process.
CheckFailure::~CheckFailure() { message_.reset(); }

CheckFailure CheckFailure::SystemErrorCheck(const char* file, int line, const char* condition) {
  const uint32_t error = GetLastSystemErrorCode();
  CheckFailure failure(std::make_unique<SystemErrorLogMessage>(file, line, kLogFatal, error));
  failure.stream() << "Check failed: " << condition << ". ";
  return failure;
}

CheckFailure CheckFailure::SystemErrorCheckNoCondition(const char* file, int line) {
  // An empty condition leaves "Check failed: . " at the start of the body.
  return SystemErrorCheck(file, line, "");
}

ScopedFatalLogHandler::ScopedFatalLogHandler(FatalLogHandler handler) {
  internal::FatalLogHandlerStack().PushBack(std::move(handler));
}

// Pops whatever was pushed last, so these scopes must end in the reverse order of their creation.
ScopedFatalLogHandler::~ScopedFatalLogHandler() { internal::FatalLogHandlerStack().PopBack(); }

}  // namespace base
