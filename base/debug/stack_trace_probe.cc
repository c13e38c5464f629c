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
//
// Exit code 2: bad arguments.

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "backtrace") == 0) return PrintBacktrace();
  if (argc == 2 && std::strcmp(argv[1], "prefix") == 0) return PrintWithPrefix();
  return 2;
}
