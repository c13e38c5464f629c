// The allocator's own log statement (`AllocatorLogMessage`). The
// foundation's logging allocates, so the allocator writes its few messages
// from a fixed buffer straight to standard error.
//
//   if (AllocatorVerbosity() > 1) {
//     AllocatorLogMessage(__FILE__, __LINE__, -2).stream() << "bytes: " << n;
//   }

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_ALLOCATOR_LOG_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_ALLOCATOR_LOG_H_

#include <cstddef>
#include <cstdint>

namespace base {

// Severities: negative values are verbose levels.
inline constexpr int32_t kAllocatorLogInfo = 0;
inline constexpr int32_t kAllocatorLogWarning = 1;
inline constexpr int32_t kAllocatorLogError = 2;
inline constexpr int32_t kAllocatorLogFatal = 3;

// Receives every finished message; returning true takes it over.
using AllocatorLogHook = bool (*)(int32_t severity, const char* file, int line,
                                  size_t message_start, const char* text);

// The lowest severity written (0; nothing in the library changes it).
int32_t AllocatorMinimumLogLevel();
void SetAllocatorMinimumLogLevel(int32_t level);
void SetAllocatorLogHook(AllocatorLogHook hook);

// The verbose level in force: minus the minimum level when that is 0 or
// below, else -1.
int32_t AllocatorVerbosity();

// A text stream over a fixed buffer; what does not fit is dropped.
class AllocatorLogStream {
 public:
  static constexpr size_t kCapacity = 1024;

  AllocatorLogStream& operator<<(const char* text);
  AllocatorLogStream& operator<<(char c);
  AllocatorLogStream& operator<<(uint64_t value);
  AllocatorLogStream& operator<<(int64_t value);
  AllocatorLogStream& operator<<(uint32_t value) { return *this << uint64_t{value}; }
  AllocatorLogStream& operator<<(int32_t value) { return *this << int64_t{value}; }
  // Six significant digits, as a default-formatted stream writes.
  AllocatorLogStream& operator<<(double value);

  const char* text() const { return buffer_; }
  size_t length() const { return length_; }

 private:
  void Append(const char* text, size_t length);

  char buffer_[kCapacity + 1] = {};
  size_t length_ = 0;
};

// One log statement: writes the prefix "[SEVERITY:file(line)] " on
// construction and the message with a newline when it ends. A FATAL message
// that no hook takes over traps after it is written.
class AllocatorLogMessage {
 public:
  AllocatorLogMessage(const char* file, int line, int32_t severity);
  AllocatorLogMessage(const AllocatorLogMessage&) = delete;
  AllocatorLogMessage& operator=(const AllocatorLogMessage&) = delete;
  virtual ~AllocatorLogMessage();

  AllocatorLogStream& stream() { return stream_; }

 private:
  void Flush();

  int32_t severity_;
  AllocatorLogStream stream_;
  size_t message_start_ = 0;
  const char* file_;
  int line_;
  int saved_errno_;
  uint32_t saved_last_error_;
};

// Writes `text` to standard error at `severity` when that is at least the
// minimum level, adding a newline when it has none; traps for FATAL.
void AllocatorRawLog(int32_t severity, const char* text);

// Writes all of `text` to standard error, ignoring errors.
void AllocatorWriteToStderr(const char* text, size_t length);

}  // namespace base

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_ALLOCATOR_LOG_H_
