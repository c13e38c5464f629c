// A small program whose stack traces the stack-trace tests read. The first
// symbolized trace of a process makes dbghelp load the whole symbol file of
// its executable; this program's is a fraction of the test executable's.
//
//   stack_trace_probe.exe backtrace
//       prints "symbol-error=<error>", "frames=<count>" and the trace, as
//       ToString writes it, of a stack captured in CaptureInNamedFunction.
//   stack_trace_probe.exe prefix
//       prints "frames=<count>" and a trace of three frames written with
//       the prefix ">>".
//   stack_trace_probe.exe modules
//       writes a trace, then prints "dbghelp-registered=<0 or 1>", whether
//       the symbol engine knows dbghelp.dll (loaded, but on no trace of
//       ours), and the trace.
//   stack_trace_probe.exe late-module
//       writes a trace, then loads trace_module_plain.dll from its own
//       directory and prints the trace of one frame: that library's
//       TraceModuleFirst.
//
// Exit code 1: trace_module_plain.dll could not be loaded; 2: bad arguments.

#include <windows.h>

// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "base/debug/stack_trace.h"

namespace {

__attribute__((noinline)) base::StackTrace CaptureInNamedFunction() {
  base::StackTrace trace;
  // Keeps the call from becoming a tail call that would hide this frame.
  __asm__ volatile("");
  return trace;
}

// Not inlined, so that the trace shows the capturing function's caller.
__attribute__((noinline)) int PrintBacktrace() {
  const base::StackTrace trace = CaptureInNamedFunction();
  std::printf("symbol-error=%u\nframes=%zu\n", base::internal::GetSymbolInitializationError(),
              trace.count());
  std::fputs(trace.ToString().c_str(), stdout);
  return 0;
}

int PrintWithPrefix() {
  const base::StackTrace trace(3);
  std::ostringstream stream;
  trace.OutputToStream(&stream, ">>");
  std::printf("frames=%zu\n", trace.count());
  std::fputs(stream.str().c_str(), stdout);
  return 0;
}

// Whether writing a trace registered a module that holds none of its frames.
int PrintWhetherDbghelpIsRegistered() {
  const std::string trace = CaptureInNamedFunction().ToString();
  const HMODULE dbghelp = ::GetModuleHandleW(L"dbghelp.dll");
  const bool registered =
      dbghelp != nullptr &&
      ::SymGetModuleBase64(::GetCurrentProcess(), reinterpret_cast<uintptr_t>(dbghelp)) != 0;
  std::printf("dbghelp-registered=%d\n", registered ? 1 : 0);
  std::fputs(trace.c_str(), stdout);
  return 0;
}

// The path of `name` in this program's directory.
std::wstring PathBesideThisProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return name;
  std::wstring directory(path, length);
  directory.resize(directory.find_last_of(L'\\') + 1);
  return directory + name;
}

// A frame in a library loaded after the symbol engine started.
int PrintFrameOfALateModule() {
  base::StackTrace().ToString();
  const HMODULE module = ::LoadLibraryW(PathBesideThisProgram(L"trace_module_plain.dll").c_str());
  if (module == nullptr) return 1;
  const void* const frame =
      reinterpret_cast<const void*>(::GetProcAddress(module, "TraceModuleFirst"));
  std::fputs(base::StackTrace(&frame, 1).ToString().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "backtrace") == 0) return PrintBacktrace();
  if (argc == 2 && std::strcmp(argv[1], "prefix") == 0) return PrintWithPrefix();
  if (argc == 2 && std::strcmp(argv[1], "modules") == 0) return PrintWhetherDbghelpIsRegistered();
  if (argc == 2 && std::strcmp(argv[1], "late-module") == 0) return PrintFrameOfALateModule();
  return 2;
}
