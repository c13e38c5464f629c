#include "base/logging/log_settings.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/check.h"
#include "base/logging/vlog.h"
#include "base/synchronization/lock.h"

namespace base {

namespace internal {

int32_t g_min_wanted_severity = kLogInfo;
int32_t g_min_log_level = kLogInfo;
LogDestination g_log_destination = kLogToFile;
bool g_log_process_id = false;
bool g_log_thread_id = false;
bool g_log_timestamp = true;
bool g_log_tick_count = false;
const char* g_log_prefix = nullptr;
LogMessageHandler g_log_message_handler = nullptr;

}  // namespace internal

namespace {

constexpr wchar_t kLogFileBaseName[] = L"debug.log";

// The open log file, or null. Published with release so that a thread that
// finds it without the lock also sees the name stored before it.
std::atomic<HANDLE> g_log_file{nullptr};
// Guarded by g_log_file_lock once threads exist. Never freed.
std::wstring* g_log_file_name = nullptr;
// Serialises the first open (several threads may log their first file lines
// at once, and the open rewrites the name on its fallback path) and the
// writes.
constinit Lock g_log_file_lock;

bool IsUsableHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

HANDLE CreateLogFile(const std::wstring& name) {
  return ::CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// "debug.log" beside the executable. When the executable's path cannot be
// read whole, the bare name, which opens in the current directory.
std::wstring DefaultLogFileName() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return kLogFileBaseName;
  std::wstring name(path, length);
  const size_t separator = name.find_last_of(L'\\');
  name.resize(separator == std::wstring::npos ? 0 : separator + 1);
  return name + kLogFileBaseName;
}

// "debug.log" in the current directory; empty when that cannot be read.
std::wstring CurrentDirectoryLogFileName() {
  wchar_t directory[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, directory);
  if (length == 0 || length >= MAX_PATH) return std::wstring();
  std::wstring name(directory, length);
  if (name.back() != L'\\') name += L'\\';
  return name + kLogFileBaseName;
}

bool OpenLogFileLocked() {
  if (g_log_file.load(std::memory_order_relaxed) != nullptr) return true;
  if (g_log_file_name == nullptr) g_log_file_name = new std::wstring(DefaultLogFileName());
  if ((internal::g_log_destination & kLogToFile) == 0) return true;

  HANDLE file = CreateLogFile(*g_log_file_name);
  if (!IsUsableHandle(file)) {
    const std::wstring fallback = CurrentDirectoryLogFileName();
    if (fallback.empty()) return false;
    *g_log_file_name = fallback;
    file = CreateLogFile(fallback);
    if (!IsUsableHandle(file)) return false;
  }
  g_log_file.store(file, std::memory_order_release);
  return true;
}

}  // namespace

namespace internal {

void UpdateMinWantedSeverity() {
  int32_t wanted = g_min_log_level;
  if (g_log_message_handler == nullptr && g_log_destination == kLogToNone) {
    wanted = std::max(wanted, kLogError);
  }
  // FATAL statements end the process; no setting may turn them into no-ops.
  g_min_wanted_severity = std::min(wanted, kLogFatal);
}

bool OpenLogFile() {
  if (g_log_file.load(std::memory_order_acquire) != nullptr) return true;
  LockScope scope(g_log_file_lock);
  return OpenLogFileLocked();
}

void WriteToLogFile(const std::string& text) {
  // Windows makes each append to a FILE_APPEND_DATA handle atomic, but Wine
  // does not: concurrent appends there overwrite each other's lines. One
  // lock per file line costs little next to the write itself.
  LockScope scope(g_log_file_lock);
  const HANDLE file = g_log_file.load(std::memory_order_relaxed);
  if (file == nullptr) return;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring GetLogFileName() {
  LockScope scope(g_log_file_lock);
  return g_log_file_name == nullptr ? std::wstring() : *g_log_file_name;
}

void ResetLogFileForTesting() {
  LockScope scope(g_log_file_lock);
  const HANDLE file = g_log_file.exchange(nullptr);
  if (file != nullptr) ::CloseHandle(file);
  delete g_log_file_name;
  g_log_file_name = nullptr;
}

}  // namespace internal

bool InitLogging(const LogSettings& settings) {
  InitVlogFromCommandLine();
  internal::g_log_destination = settings.destination;
  internal::UpdateMinWantedSeverity();
  if ((settings.destination & kLogToFile) == 0) return true;
  CHECK(settings.log_file_path != nullptr);

  LockScope scope(g_log_file_lock);
  const HANDLE old_file = g_log_file.exchange(nullptr);
  if (old_file != nullptr) {
    ::CloseHandle(old_file);
    if (g_log_file_name == nullptr) {
      internal::g_log_destination &= ~kLogToFile;
      internal::UpdateMinWantedSeverity();
    }
  }
  if (g_log_file_name == nullptr) g_log_file_name = new std::wstring;
  *g_log_file_name = settings.log_file_path;
  return OpenLogFileLocked();
}

void SetLogItems(bool process_id, bool thread_id, bool timestamp, bool tick_count) {
  internal::g_log_process_id = process_id;
  internal::g_log_thread_id = thread_id;
  internal::g_log_timestamp = timestamp;
  internal::g_log_tick_count = tick_count;
}

void SetLogMessageHandler(LogMessageHandler handler) {
  internal::g_log_message_handler = handler;
  internal::UpdateMinWantedSeverity();
}

LogMessageHandler GetLogMessageHandler() { return internal::g_log_message_handler; }

void SetLogPrefix(const char* prefix) { internal::g_log_prefix = prefix; }

LogDestination GetLogDestination() { return internal::g_log_destination; }

int32_t GetMinLogLevel() { return internal::g_min_log_level; }

}  // namespace base
