// The stack-top registry of the heap scanner (`ScanStackRegistry`): every
// thread the library starts records where its stack begins, so that the
// thread can later scan its own stack from there down to its stack pointer.
// This is the one part of the scanner that runs in every process.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_SCAN_STACK_REGISTRY_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_SCAN_STACK_REGISTRY_H_

#include <cstddef>

namespace base::corvel {

class ScanStackRegistry {
 public:
  // Records `stack_top` for the calling thread; a thread already recorded
  // keeps its first top.
  static void NotifyThreadCreated(void* stack_top);
  // Forgets the calling thread.
  static void NotifyThreadDestroyed();
  // The calling thread's stack top, or null.
  static void* GetStackTop();
  // How many threads are recorded.
  static size_t SizeForTesting();
};

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_SCAN_STACK_REGISTRY_H_
