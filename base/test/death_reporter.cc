// Writes the reason and the stack of a dying test process to standard error.

#include "base/test/death_reporter.h"

#include <windows.h>

#include <cxxabi.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>

#include "base/debug/stack_trace.h"
#include "base/test/wait_while_progressing.h"

namespace base::test {
namespace {

// The frames a report shows at most.
constexpr size_t kMaxReportedFrames = 100;
// How long symbol lookup may stand still (use no processor time) before the
// raw addresses must do: the dying thread may hold a lock (the heap's, the
// loader's) that lookup needs. Lookup that works is waited for: it reads a
// whole symbol file, which takes minutes on a loaded machine.
constexpr ULONGLONG kSymbolLookupStallMs = 60000;
constexpr int64_t kSymbolLookupPollMs = 50;
// How long a second dying thread waits for the first one's report.
constexpr DWORD kOtherReportWaitMs = 90000;
constexpr DWORD kOtherReportPollMs = 10;

bool g_installed = false;
bool g_with_stack_trace = true;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
// The id of the thread that is writing a report; 0 while none is.
volatile LONG g_reporting_thread = 0;

// Standard error as the process started with it, for reports. gtest sends
// standard error to a file of its own while it starts a death test's child
// (and closes the handle it replaces), and a failed start aborts right there:
// a report written to the standard error of that moment would be lost.
HANDLE g_report_output = INVALID_HANDLE_VALUE;

// Keeps a handle of its own to the standard error of now.
void KeepReportOutput() {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, error, process, &g_report_output, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    g_report_output = INVALID_HANDLE_VALUE;
  }
}

// Writes `text` to standard error in one call, without allocating.
void WriteRaw(const char* text, size_t length) {
  const HANDLE error =
      g_report_output != INVALID_HANDLE_VALUE ? g_report_output : ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(error, text, static_cast<DWORD>(length), &written, nullptr);
}

// A line built on the stack: a dying process's heap may be the thing that broke.
class RawLine {
 public:
  RawLine& Append(const char* text) {
    while (*text != '\0' && length_ < sizeof(text_)) text_[length_++] = *text++;
    return *this;
  }
  RawLine& AppendHex(uint64_t value) {
    char digits[17];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Append("0x");
    while (count > 0 && length_ < sizeof(text_)) text_[length_++] = digits[--count];
    return *this;
  }
  RawLine& AppendDecimal(uint64_t value) {
    char digits[21];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0 && length_ < sizeof(text_)) text_[length_++] = digits[--count];
    return *this;
  }
  void Write() const { WriteRaw(text_, length_); }

 private:
  char text_[kMaxReportedFrames * 20 + 64];
  size_t length_ = 0;
};

// Makes the calling thread the reporting one. False when it already is (a
// fault inside the report). Another thread's report is waited for first, so
// that two dying threads do not interleave.
bool BeginReport() {
  const LONG self = static_cast<LONG>(::GetCurrentThreadId());
  // A thread that waits for another's report is no work of the test's.
  std::optional<ScopedWaitingThread> waiting;
  for (DWORD waited = 0;; waited += kOtherReportPollMs) {
    const LONG owner = ::InterlockedCompareExchange(&g_reporting_thread, self, 0);
    if (owner == 0) return true;
    if (owner == self || waited >= kOtherReportWaitMs) return false;
    if (!waiting.has_value()) waiting.emplace();
    ::Sleep(kOtherReportPollMs);
  }
}

void EndReport() { ::InterlockedExchange(&g_reporting_thread, 0); }

// Walks the stack of the current thread from the state in `start`, as the
// unwinder would, and stops at a frame outside the thread's stack.
size_t FramesFromContext(const CONTEXT& start, const void** frames, size_t max_count) {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  CONTEXT context = start;
  size_t count = 0;
  while (count < max_count && context.Rip != 0) {
    frames[count++] = reinterpret_cast<const void*>(context.Rip);
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
    if (function == nullptr) {
      // A leaf function: its return address is on top of the stack.
      if (context.Rsp < low || context.Rsp + sizeof(DWORD64) > high) break;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += sizeof(DWORD64);
    } else {
      void* handler_data = nullptr;
      DWORD64 establisher_frame = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context,
                         &handler_data, &establisher_frame, nullptr);
    }
    if (context.Rsp < low || context.Rsp >= high) break;
  }
  return count;
}

struct SymbolLookup {
  const void* const* frames;
  size_t count;
};

DWORD WINAPI WriteSymbolizedFrames(void* parameter) {
  const auto* lookup = static_cast<const SymbolLookup*>(parameter);
  std::ostringstream stream;
  StackTrace(lookup->frames, lookup->count).OutputToStream(&stream, nullptr);
  const std::string text = stream.str();
  WriteRaw(text.data(), text.size());
  return 0;
}

// Writes the raw addresses, then the frames with names and lines, looked up
// on a thread of their own, waited for while it works.
void WriteStack(const void* const* frames, size_t count) {
  if (!g_with_stack_trace) return;
  RawLine raw;
  raw.Append("Frames:");
  for (size_t i = 0; i < count; ++i) {
    raw.Append(" ").AppendHex(reinterpret_cast<uintptr_t>(frames[i]));
  }
  raw.Append("\n").Write();
  SymbolLookup lookup{frames, count};
  const HANDLE thread = ::CreateThread(nullptr, 0, &WriteSymbolizedFrames, &lookup, 0, nullptr);
  if (thread == nullptr) return;
  if (!internal::WaitWhileThreadWorks(thread, kSymbolLookupStallMs))
    WriteRaw("(symbol lookup did not finish)\n", 31);
  ::CloseHandle(thread);
}

LONG PassOn(EXCEPTION_POINTERS* info) {
  return g_previous_filter != nullptr ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

LONG WINAPI ReportUnhandledException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  // Codes without the error or warning bit are notices the runtime
  // continues (a C++ throw looking for its handler, a thread's name).
  if ((record.ExceptionCode & 0x80000000u) == 0 || !BeginReport()) return PassOn(info);
  RawLine line;
  line.Append("Unhandled exception ")
      .AppendHex(record.ExceptionCode)
      .Append(" at ")
      .AppendHex(reinterpret_cast<uintptr_t>(record.ExceptionAddress))
      .Append(" in thread ")
      .AppendDecimal(::GetCurrentThreadId());
  if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
    line.Append(record.ExceptionInformation[0] == 0 ? " reading " : " writing ")
        .AppendHex(record.ExceptionInformation[1]);
  }
  line.Append("\n").Write();
  const void* frames[kMaxReportedFrames];
  WriteStack(frames, FramesFromContext(*info->ContextRecord, frames, kMaxReportedFrames));
  const LONG result = PassOn(info);
  EndReport();
  return result;
}

// The name of the exception type in flight, demangled when possible.
std::string CurrentExceptionTypeName() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "?";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  if (demangled == nullptr) return type->name();
  std::string name = demangled;
  std::free(demangled);
  return name;
}

[[noreturn]] void ReportTerminate() {
  std::string reason = "std::terminate called";
  if (std::exception_ptr exception = std::current_exception()) {
    reason += " after throwing " + CurrentExceptionTypeName();
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& thrown) {
      reason += std::string(": ") + thrown.what();
    } catch (...) {
    }
  } else {
    reason += " without an active exception";
  }
  reason += "\n";
  WriteRaw(reason.data(), reason.size());
  // The abort handler writes the stack.
  std::abort();
}

void ReportAbort(int) {
  if (!BeginReport()) return;
  WriteRaw("abort() called\n", 15);
  const void* frames[kMaxReportedFrames];
  WriteStack(frames, CaptureStackFrames(frames, kMaxReportedFrames));
  EndReport();
}

// Installs the reporter before the other static constructors run, so that a
// death while the process starts is reported too.
[[gnu::constructor(101)]] void InstallBeforeStaticConstructors() { InstallDeathReporter(true); }

}  // namespace

void InstallDeathReporter(bool with_stack_trace) {
  g_with_stack_trace = with_stack_trace;
  if (g_installed) return;
  g_installed = true;
  KeepReportOutput();
  // The C runtime knows no line buffering: what it buffers dies with the process.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::set_terminate(&ReportTerminate);
  std::signal(SIGABRT, &ReportAbort);
  g_previous_filter = ::SetUnhandledExceptionFilter(&ReportUnhandledException);
}

namespace internal {

bool WaitWhileThreadWorks(HANDLE thread, unsigned long long stall_ms) {
  return WaitWhileProgressing(
      [thread] { return ThreadProcessorTime(thread); },
      [thread](uint64_t) { return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; },
      Duration::FromMilliseconds(static_cast<int64_t>(stall_ms)),
      Duration::FromMilliseconds(kSymbolLookupPollMs));
}

}  // namespace internal

}  // namespace base::test
