/*
 * Builds named values on the stack for each crash site, pins them, then either traps with
 * ImmediateCrash or ends the process through TerminateBecauseOutOfMemory with the requested size.
 */
#include "base/allocator/corvel/crash_sites.h"

#include <cstring>

#include "base/debug/out_of_memory.h"
#include "base/immediate_crash.h"

namespace base::corvel {

// Blanks the whole name first, so a short name is padded; copying stops at a NUL or after 8 bytes,
// and an 8-character name gets no terminator.
void SetStackDebugValue(StackDebugValue& out, const char* name, uint64_t value) {
  std::memset(out.name, ' ', sizeof(out.name));
  for (size_t i = 0; i < sizeof(out.name) && name[i]; ++i) out.name[i] = name[i];
  out.value = value;
}

__attribute__((noinline)) void FreeListCorruptionCrash(uint64_t raw_link, size_t slot_size) {
  StackDebugValue values[2];
  SetStackDebugValue(values[0], "first", raw_link);
  SetStackDebugValue(values[1], "extra", slot_size);
  PinStackDebugValues(values);
  ImmediateCrash();
}

__attribute__((noinline)) void AllocationTooLargeCrash(size_t size) {
  const uint64_t marker = 18;
  PinStackDebugValues(&marker);
  TerminateBecauseOutOfMemory(size);
}

__attribute__((noinline)) void DoubleFreeCrash() { ImmediateCrash(); }

__attribute__((noinline)) void RefCountCrash(uint32_t count_word) {
  StackDebugValue value;
  SetStackDebugValue(value, "refcount", count_word);
  // Tells this site apart in a dump whose symbols are lost.
  const uint64_t marker = 330;
  const void* pinned[] = {&value, &marker};
  PinStackDebugValues(pinned);
  ImmediateCrash();
}

}  // namespace base::corvel
