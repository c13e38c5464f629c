// The allocator's own monotonic clock (`AllocatorNow`). The foundation's
// clock may allocate on first use, which the allocator cannot afford, so
// the scanner's statistics read this one.

#ifndef BASE_ALLOCATOR_CORVEL_TRAWLEN_ALLOCATOR_CLOCK_H_
#define BASE_ALLOCATOR_CORVEL_TRAWLEN_ALLOCATOR_CLOCK_H_

#include <cstdint>

#include "base/time/time.h"

namespace base {

// The current time: from the performance counter when it runs at a known,
// invariant rate, else from the millisecond timer with its wraps counted.
// Chooses its source on first use.
MonotonicTime AllocatorNow();

namespace corvel::internal {

// The millisecond tick source of the timer clock.
using MillisecondTicksFunction = uint32_t (*)();

// Replaces the timer clock's tick source and resets its wrap count; null
// restores the default. Tests only.
void SetMillisecondTicksForTesting(MillisecondTicksFunction ticks);

// The two clocks, for tests.
MonotonicTime AllocatorClockFromCounter();
MonotonicTime AllocatorClockFromTimer();

}  // namespace corvel::internal

}  // namespace base

#endif  // BASE_ALLOCATOR_CORVEL_TRAWLEN_ALLOCATOR_CLOCK_H_
