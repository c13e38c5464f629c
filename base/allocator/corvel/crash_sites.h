// The allocator's crash sites: each puts named values on its stack, where a
// crash dump shows them, and then ends the process.
//
// Every site is a function of its own that is never inlined, so a crash
// report tells the causes apart by the crashing function alone.

#ifndef BASE_ALLOCATOR_CORVEL_CRASH_SITES_H_
#define BASE_ALLOCATOR_CORVEL_CRASH_SITES_H_

#include <cstddef>
#include <cstdint>

namespace base::corvel {

// A value on the stack for crash dumps: an 8-byte name padded with blanks,
// then the value (`StackDebugValue`).
struct StackDebugValue {
  char name[8];
  uint64_t value;
};

// Fills `out` with `name` (at most 8 characters) and `value`.
void SetStackDebugValue(StackDebugValue& out, const char* name, uint64_t value);

// Keeps `values` alive on the stack up to the crash that follows.
inline void PinStackDebugValues(const void* values) {
  __asm__ volatile("" : : "r"(values) : "memory");
}

// A free-list link decoded to an address it cannot hold: outside the slot's
// super page or inside its first partition page. Traps.
[[noreturn]] void FreeListCorruptionCrash(uint64_t raw_link, size_t slot_size);

// A request above the largest mapping: ends the process as out of memory.
[[noreturn]] void AllocationTooLargeCrash(size_t size);

// A double free, or a free from a span with no allocated slot. Traps.
[[noreturn]] void DoubleFreeCrash();

// A free of a slot whose count word says it is not allocated: a double free
// under reference counts. Places the word on the stack and traps.
[[noreturn]] void RefCountCrash(uint32_t count_word);

}  // namespace base::corvel

#endif  // BASE_ALLOCATOR_CORVEL_CRASH_SITES_H_
