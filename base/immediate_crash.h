// Ends the process at once, without running any handler of our own.
//
// A breakpoint followed by an undefined instruction: under a debugger the
// breakpoint stops first; otherwise the process dies with 0x80000003, and
// should anything resume it the undefined instruction still ends it.

#ifndef BASE_IMMEDIATE_CRASH_H_
#define BASE_IMMEDIATE_CRASH_H_

namespace base {

[[noreturn]] inline __attribute__((always_inline)) void ImmediateCrash() {
  __asm__ volatile("int3; ud2");
  __builtin_unreachable();
}

}  // namespace base

#endif  // BASE_IMMEDIATE_CRASH_H_
