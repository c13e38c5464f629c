/*
 * Writes allocator log lines from a fixed 1024-byte buffer straight to standard error.
 * AllocatorLogMessage writes a "[SEVERITY:file(line)] " prefix into its stream on construction.
 * When it is destroyed, it adds a newline and either hands the line to the installed hook or
 * passes it to AllocatorRawLog. AllocatorRawLog filters by the minimum level and traps on FATAL.
 * The caller's errno and last error are saved on construction and restored after the write.
 */
#include "base/allocator/corvel/trawlen/allocator_log.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/immediate_crash.h"

namespace base {
namespace {

constinit std::atomic<int32_t> g_minimum_log_level{0};
constinit std::atomic<AllocatorLogHook> g_log_hook{nullptr};

// Negative (verbose) severities never reach this switch.
const char* SeverityName(int32_t severity) {
  switch (severity) {
    case kAllocatorLogInfo:
      return "INFO";
    case kAllocatorLogWarning:
      return "WARNING";
    case kAllocatorLogError:
      return "ERROR";
    case kAllocatorLogFatal:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

const char* BaseName(const char* file) {
  const char* name = file;
  for (const char* p = file; *p; ++p) {
    // Either separator starts a new name, so "C:\src\corvel\thing.cc" yields "thing.cc".
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

}  // namespace

int32_t AllocatorMinimumLogLevel() { return g_minimum_log_level.load(std::memory_order_relaxed); }

void SetAllocatorMinimumLogLevel(int32_t level) {
  g_minimum_log_level.store(level, std::memory_order_relaxed);
}

void SetAllocatorLogHook(AllocatorLogHook hook) { g_log_hook.store(hook); }

int32_t AllocatorVerbosity() {
  const int32_t minimum = AllocatorMinimumLogLevel();
  // For example, a minimum of -2 gives verbosity 2. Any positive minimum gives -1, which allows no
  // verbose level.
  return minimum <= 0 ? -minimum : -1;
}

void AllocatorLogStream::Append(const char* text, size_t length) {
  const size_t room = kCapacity - length_;
  // Text that does not fit is cut off. The buffer holds kCapacity + 1 characters, so the
  // terminator always fits.
  if (length > room) length = room;
  std::memcpy(buffer_ + length_, text, length);
  length_ += length;
  buffer_[length_] = '\0';
}

AllocatorLogStream& AllocatorLogStream::operator<<(const char* text) {
  Append(text, std::strlen(text));
  return *this;
}

AllocatorLogStream& AllocatorLogStream::operator<<(char c) {
  Append(&c, 1);
  return *this;
}

AllocatorLogStream& AllocatorLogStream::operator<<(uint64_t value) {
  char digits[24];
  char* p = digits + sizeof(digits);
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  Append(p, static_cast<size_t>(digits + sizeof(digits) - p));
  return *this;
}

AllocatorLogStream& AllocatorLogStream::operator<<(int64_t value) {
  if (value < 0) {
    *this << '-';
    // Negating in unsigned arithmetic keeps INT64_MIN exact: it prints as 9223372036854775808
    // after the '-'.
    return *this << (~static_cast<uint64_t>(value) + 1);
  }
  return *this << static_cast<uint64_t>(value);
}

AllocatorLogStream& AllocatorLogStream::operator<<(double value) {
  char text[40];
  const int length = std::snprintf(text, sizeof(text), "%g", value);
  if (length > 0) Append(text, static_cast<size_t>(length));
  return *this;
}

AllocatorLogMessage::AllocatorLogMessage(const char* file, int line, int32_t severity)
    : severity_(severity), file_(file), line_(line) {
  saved_errno_ = errno;
  saved_last_error_ = ::GetLastError();
  // The error state is cleared so this statement's own calls start fresh. Flush puts the caller's
  // values back.
  errno = 0;
  ::SetLastError(0);
  stream_ << '[';
  if (severity < 0) {
    // For example, severity -2 gives the prefix "VERBOSE2".
    stream_ << "VERBOSE" << -int64_t{severity};
  } else {
    stream_ << SeverityName(severity);
  }
  stream_ << ':' << BaseName(file) << '(' << int64_t{line} << ")] ";
  // This offset marks where the caller's text begins, and the hook receives it.
  message_start_ = stream_.length();
}

AllocatorLogMessage::~AllocatorLogMessage() { Flush(); }

void AllocatorLogMessage::Flush() {
  stream_ << '\n';
  const AllocatorLogHook hook = g_log_hook.load();
  // A hook that returns true takes the line over entirely. Nothing is written, and even FATAL does
  // not trap.
  if (!hook || !hook(severity_, file_, line_, message_start_, stream_.text())) {
    AllocatorRawLog(severity_, stream_.text());
  }
  errno = saved_errno_;
  ::SetLastError(saved_last_error_);
}

void AllocatorRawLog(int32_t severity, const char* text) {
  if (text && severity >= AllocatorMinimumLogLevel()) {
    const size_t length = std::strlen(text);
    AllocatorWriteToStderr(text, length);
    if (length == 0 || text[length - 1] != '\n') AllocatorWriteToStderr("\n", 1);
  }
  // The trap happens for FATAL even when the level filter hid the text.
  if (severity == kAllocatorLogFatal) ImmediateCrash();
}

void AllocatorWriteToStderr(const char* text, size_t length) {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  while (length) {
    DWORD written = 0;
    // WriteFile takes a DWORD count, so longer text is written in chunks.
    const DWORD chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(length);
    // Stopping on failure or on a zero-byte write keeps the loop from spinning.
    if (!::WriteFile(handle, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    length -= written;
  }
}

}  // namespace base
