#include "base/debug/out_of_memory.h"

#include <windows.h>

#include "base/immediate_crash.h"

namespace base {
namespace {

// The failed size, kept in a global so that a crash dump shows it even when
// the exception record is lost.
constinit volatile size_t g_out_of_memory_size = 0;

}  // namespace

void TerminateOnOutOfMemory(size_t size) {
  g_out_of_memory_size = size;
  const ULONG_PTR arguments[] = {size};
  RaiseException(kOutOfMemoryExceptionCode, EXCEPTION_NONCONTINUABLE, 1, arguments);
  // A handler that "continues" a non-continuable exception gets
  // EXCEPTION_NONCONTINUABLE_EXCEPTION raised instead; should anything still
  // return here, the process must not go on.
  ImmediateCrash();
}

void TerminateBecauseOutOfMemory(size_t size) {
  // No out-of-memory hook exists in this library; a host that needs one adds
  // it here.
  TerminateOnOutOfMemory(size);
}

}  // namespace base
