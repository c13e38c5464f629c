// The process-wide logging settings: severities, destinations, the items of
// the line prefix and the log file.
//
// Settings are plain globals, written during start-up (before other threads
// exist) and read without locks afterwards:
//
//   ProcessCommandLine::Init();
//   InitLogging({kLogToDebugger | kLogToStderr, nullptr});
//   SetLogItems(true, true, true, true);

#ifndef BASE_LOGGING_LOG_SETTINGS_H_
#define BASE_LOGGING_LOG_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// Severities. Negative values -N are verbose level N.
inline constexpr int32_t kLogInfo = 0;
inline constexpr int32_t kLogWarning = 1;
inline constexpr int32_t kLogError = 2;
inline constexpr int32_t kLogFatal = 3;

// Where lines go; a bit set.
using LogDestination = int32_t;
inline constexpr LogDestination kLogToNone = 0;
// Appends to the log file.
inline constexpr LogDestination kLogToFile = 1;
// OutputDebugStringA.
inline constexpr LogDestination kLogToDebugger = 2;
// Standard error (descriptor 2).
inline constexpr LogDestination kLogToStderr = 4;

// The argument of `InitLogging`.
struct LogSettings {
  LogDestination destination = kLogToFile;
  // Read only when `destination` has kLogToFile; must not be null then.
  const wchar_t* log_file_path = nullptr;
};

// Sees every line before the outputs do: (severity, file, line, where the
// message begins in `text`, the whole line with its newline). True means the
// line is handled and goes to no output.
using LogMessageHandler = bool (*)(int severity, const char* file, int line, size_t message_start,
                                   const std::string& text);

// Applies `settings`: reads the verbose switches of the process command
// line, stores the destination and, with kLogToFile, (re)opens the log file.
// Without kLogToFile returns true at once, leaving an open log file open (it
// receives no more lines). With it, returns whether the file could be opened.
bool InitLogging(const LogSettings& settings);

// Chooses the items of the line prefix.
void SetLogItems(bool process_id, bool thread_id, bool timestamp, bool tick_count);

// Installs a handler that sees lines first, or removes it with null. Hosts
// call it during start-up; nothing in this library does.
void SetLogMessageHandler(LogMessageHandler handler);
LogMessageHandler GetLogMessageHandler();

// Puts `prefix` and ":" at the start of every line prefix, or nothing with
// null; the text must outlive its use. Nothing in this library sets it.
void SetLogPrefix(const char* prefix);

LogDestination GetLogDestination();
// The severity below which statements are not built; -N after "v=N".
int32_t GetMinLogLevel();

namespace internal {

// The lowest severity that `LogMessageWanted` accepts, kept up to date by
// every setter above, so that a statement costs one comparison.
extern int32_t g_min_wanted_severity;

// The settings themselves; callers outside logging use the functions above.
extern int32_t g_min_log_level;
extern LogDestination g_log_destination;
extern bool g_log_process_id;
extern bool g_log_thread_id;
extern bool g_log_timestamp;
extern bool g_log_tick_count;
extern const char* g_log_prefix;
extern LogMessageHandler g_log_message_handler;

// Recomputes `g_min_wanted_severity` after a setting changed.
void UpdateMinWantedSeverity();

// Opens the log file on first use: beside the executable as "debug.log"
// unless a name was given, falling back to the current directory. True when
// a file is open or none is wanted. Safe from any thread.
bool OpenLogFile();
// Appends `text` to the open log file with one write, under the file lock.
void WriteToLogFile(const std::string& text);
// The current log file name; empty when none was chosen yet. For tests.
std::wstring GetLogFileName();
// Closes the log file and forgets its name, as at process start; for tests.
void ResetLogFileForTesting();

}  // namespace internal

// Whether a statement at `severity` is built at all: severity at least the
// minimum log level, and an error, or a handler installed, or a destination.
// A FATAL statement is always built, so it always ends the process.
inline bool LogMessageWanted(int severity) { return severity >= internal::g_min_wanted_severity; }

}  // namespace base

#endif  // BASE_LOGGING_LOG_SETTINGS_H_
