// The process exit taken when memory or address space runs out.
//
// Ends the process with the non-continuable exception 0xE0000008 whose one
// argument is the size that could not be obtained, so a crash handler can
// tell an out-of-memory death from a crash. The allocator calls these before
// the C runtime is up, so they use nothing that allocates.

#ifndef BASE_DEBUG_OUT_OF_MEMORY_H_
#define BASE_DEBUG_OUT_OF_MEMORY_H_

#include <cstddef>

namespace base {

// The exception code of an out-of-memory exit.
inline constexpr unsigned long kOutOfMemoryExceptionCode = 0xE0000008;

// Records `size` where crash dumps find it and raises the out-of-memory
// exception. Never returns.
[[noreturn]] void TerminateOnOutOfMemory(size_t size);

// Gives a host's out-of-memory hook the size (none is installed in this
// library), then ends the process as `TerminateOnOutOfMemory`.
[[noreturn]] void TerminateBecauseOutOfMemory(size_t size);

}  // namespace base

#endif  // BASE_DEBUG_OUT_OF_MEMORY_H_
