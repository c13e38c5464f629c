/*
 * Keeps each thread's stack top in the scanner state, keyed by its Windows thread id. Adding,
 * removing and looking up therefore act only on the calling thread's entry.
 */
#include "base/allocator/corvel/trawlen/scan_stack_registry.h"

#include <windows.h>

#include <cstdint>

#include "base/allocator/corvel/trawlen/trawlen_state.h"

namespace base::corvel {

void ScanStackRegistry::NotifyThreadCreated(void* stack_top) {
  TrawlenState::Instance().AddThread(::GetCurrentThreadId(),
                                     reinterpret_cast<uintptr_t>(stack_top));
}

void ScanStackRegistry::NotifyThreadDestroyed() {
  TrawlenState::Instance().RemoveThread(::GetCurrentThreadId());
}

void* ScanStackRegistry::GetStackTop() {
  return reinterpret_cast<void*>(TrawlenState::Instance().GetStackTop(::GetCurrentThreadId()));
}

size_t ScanStackRegistry::SizeForTesting() { return TrawlenState::Instance().ThreadCount(); }

}  // namespace base::corvel
