// The handlers that make a host program stop at once, and recognisably, on
// heap corruption, on an invalid parameter or pure virtual call detected by
// the C runtime, and when memory runs out. A host's entry calls the three
// routines in this order before it starts any thread.

#ifndef BASE_PROCESS_TERMINATION_HANDLERS_H_
#define BASE_PROCESS_TERMINATION_HANDLERS_H_

#include <cstddef>
#include <cstdint>

namespace base {

// Asks the system to end the process when it finds the heap corrupted.
void EnableTerminationOnHeapCorruption();

// Makes every failed allocation (operator new and malloc alike) call
// `ReleaseReservationOrTerminate` with the failed size.
void EnableTerminationOnOutOfMemory();

// Gives back the allocator's emergency address-space reservation and returns
// 1, so that the failed allocation is tried again; without one, ends the
// process with the out-of-memory exception 0xE0000008 carrying `size`.
int ReleaseReservationOrTerminate(size_t size);

// Sets the C runtime's invalid-parameter and pure-call handlers to the two
// below, where the runtime has the setters.
void RegisterInvalidParamHandler();

namespace internal {

// The C runtime's handler and setter types that the lookup finds.
using InvalidParameterHandlerFunction = void (*)(const wchar_t*, const wchar_t*, const wchar_t*,
                                                 unsigned int, uintptr_t);
using PureCallHandlerFunction = void (*)();
using SetInvalidParameterHandlerFunction =
    InvalidParameterHandlerFunction (*)(InvalidParameterHandlerFunction);
using SetPureCallHandlerFunction = PureCallHandlerFunction (*)(PureCallHandlerFunction);

// A function of the C runtime, to be cast to its real type.
using RuntimeFunction = void (*)();
// Finds the runtime's function `name`; null when the runtime has none.
using RuntimeLookup = RuntimeFunction (*)(const char* name);

// RegisterInvalidParamHandler with the runtime's setters found by `lookup`
// (the loaded msvcrt.dll's exports for the real one).
void RegisterInvalidParamHandlerWith(RuntimeLookup lookup);

}  // namespace internal

// Each ends the process at once with a breakpoint trap.
[[noreturn]] void InvalidParameterHandler(const wchar_t* expression, const wchar_t* function,
                                          const wchar_t* file, unsigned int line,
                                          uintptr_t reserved);
[[noreturn]] void PureCallHandler();

}  // namespace base

#endif  // BASE_PROCESS_TERMINATION_HANDLERS_H_
