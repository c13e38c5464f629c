// Logs as its first argument asks, for tests that read its standard error,
// its log files and its exit code. Lines it prints itself go to standard
// output, unbuffered:
//
//   ids <process id> <thread id>
//   debugger: <text>          (every OutputDebugStringA, caught in-process)
//   built=<count>             (streamed operands that were evaluated)
//   init=<0 or 1>             (InitLogging's result)
//   handler: <message>|<rest> (the fatal handler's arguments)
//
// Modes:
//   default                   two lines with the process's initial settings
//   quib                      the settings quibcore's start-up applies
//   dest <bits>               INFO, WARNING and ERROR lines to <bits>; a
//                             file goes beside the executable as custom.log
//   fatal                     a FATAL line to file, debugger and stderr
//   fatal_handler             a FATAL line with a fatal handler pushed
//   system_check              a failed SYSTEM_CHECK after error 5
//   system_check_pass         a SYSTEM_CHECK that holds
//   vlog                      VLOG(1) to VLOG(3) after reading "v"/"vmodule"
//   threads <n> <m>           n threads log m lines each, all starting at once
//   fallback <dir>            a log path that cannot be opened, with <dir>
//                             as the current directory

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/logging.h"
#include "base/process/process_command_line.h"
#include "base/strings/string_printf.h"
#include "base/strings/utf_string_conversions.h"

namespace {

int g_built = 0;

void Print(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// Counts the statements whose operands were evaluated.
const char* Built(const char* text) {
  ++g_built;
  return text;
}

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with (length, text); the
// system's own handler swallows it, so a vectored handler sees it first.
LONG CALLBACK CatchDebuggerOutput(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
  Print(std::string("debugger: ") + text);
  return EXCEPTION_CONTINUE_EXECUTION;
}

std::wstring BesideExecutable(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring result(path, length);
  return result.substr(0, result.find_last_of(L'\\') + 1) + name;
}

void LogThreeSeverities() {
  LOG(INFO) << Built("info line");
  LOG(WARNING) << Built("warning line");
  LOG(ERROR) << Built("error line");
}

int Default() {
  LOG(INFO) << "info line";
  LOG(ERROR) << "error line";
  return 0;
}

int Quib() {
  Print(base::FormatToString("ids %lu %lu\n", ::GetCurrentProcessId(), ::GetCurrentThreadId()));
  base::ProcessCommandLine::Init();
  base::InitLogging({base::kLogToDebugger | base::kLogToStderr, nullptr});
  base::SetLogItems(true, true, true, true);
  LOG(ERROR) << "quib line";
  return 0;
}

int Destination(int bits) {
  const std::wstring path = BesideExecutable(L"custom.log");
  const bool init = base::InitLogging({bits, (bits & base::kLogToFile) ? path.c_str() : nullptr});
  Print(base::FormatToString("init=%d\n", init ? 1 : 0));
  LogThreeSeverities();
  Print(base::FormatToString("built=%d\n", g_built));
  return 0;
}

int Fatal() {
  const std::wstring path = BesideExecutable(L"custom.log");
  base::InitLogging({base::kLogToFile | base::kLogToDebugger | base::kLogToStderr, path.c_str()});
  LOG(FATAL) << "fatal line";
  Print("survived\n");
  return 0;
}

int FatalHandler() {
  base::InitLogging({base::kLogToStderr, nullptr});
  base::ScopedFatalLogHandler handler(
      base::BindRepeating([](const char*, int, base::StringSpan message, base::StringSpan rest) {
        std::string escaped_rest;
        for (char c : rest) escaped_rest += c == '\n' ? std::string("\\n") : std::string(1, c);
        Print("handler: " + message.ToString() + "|" + escaped_rest + "\n");
      }));
  LOG(FATAL) << "fatal line";
  Print("survived\n");
  return 0;
}

int SystemCheck() {
  base::InitLogging({base::kLogToStderr, nullptr});
  const bool opened = false;
  ::SetLastError(ERROR_ACCESS_DENIED);
  SYSTEM_CHECK(opened) << "streamed text";
  Print("survived\n");
  return 0;
}

int SystemCheckPass() {
  base::InitLogging({base::kLogToStderr, nullptr});
  const bool opened = true;
  SYSTEM_CHECK(opened) << Built("never");
  Print(base::FormatToString("built=%d\n", g_built));
  return 0;
}

int Vlog() {
  base::ProcessCommandLine::Init();
  base::InitLogging({base::kLogToStderr, nullptr});
  VLOG(1) << "vlog 1";
  VLOG(2) << "vlog 2";
  VLOG(3) << "vlog 3";
  return 0;
}

int Threads(int thread_count, int line_count) {
  HANDLE start = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([=] {
      ::WaitForSingleObject(start, INFINITE);
      for (int l = 0; l < line_count; ++l) LOG(INFO) << "thread " << t << " line " << l;
    });
  }
  ::SetEvent(start);
  for (std::thread& thread : threads) thread.join();
  ::CloseHandle(start);
  return 0;
}

int Fallback(const char* directory) {
  ::SetCurrentDirectoryW(base::Utf8ToWide(directory).c_str());
  const bool init = base::InitLogging({base::kLogToFile, L"C:\\no_such_directory\\sub\\x.log"});
  Print(base::FormatToString("init=%d\n", init ? 1 : 0));
  LOG(INFO) << "fallback line";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::AddVectoredExceptionHandler(1, CatchDebuggerOutput);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "default") return Default();
  if (mode == "quib") return Quib();
  if (mode == "dest" && argc > 2) return Destination(std::atoi(argv[2]));
  if (mode == "fatal") return Fatal();
  if (mode == "fatal_handler") return FatalHandler();
  if (mode == "system_check") return SystemCheck();
  if (mode == "system_check_pass") return SystemCheckPass();
  if (mode == "vlog") return Vlog();
  if (mode == "threads" && argc > 3) return Threads(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "fallback" && argc > 2) return Fallback(argv[2]);
  return 2;
}
