// Turning a remaining time into a Windows wait timeout, and waiting until a
// deadline with timeouts that the system may end early.
//
// Windows takes 0xFFFFFFFF milliseconds (INFINITE) as "never time out", so a
// finite wait must never pass it: a remainder of 49.7 days or more would
// otherwise turn into an endless wait. Long waits are cut into finite pieces
// and resumed until the deadline.

#ifndef BASE_SYNCHRONIZATION_WAIT_TIMEOUT_H_
#define BASE_SYNCHRONIZATION_WAIT_TIMEOUT_H_

#include <cstdint>

#include "base/time/time.h"

namespace base {

// The longest timeout Windows treats as finite.
inline constexpr uint32_t kMaxFiniteWaitMilliseconds = 0xFFFFFFFE;
// The timeout Windows treats as endless.
inline constexpr uint32_t kInfiniteWaitMilliseconds = 0xFFFFFFFF;

// `remaining` in whole milliseconds rounded up, as a finite wait timeout:
// zero or negative gives 0, too large gives `kMaxFiniteWaitMilliseconds`.
constexpr uint32_t FiniteWaitMilliseconds(Duration remaining) {
  const int64_t milliseconds = remaining.InMillisecondsRoundedUp();
  if (milliseconds <= 0) return 0;
  if (milliseconds >= kMaxFiniteWaitMilliseconds) return kMaxFiniteWaitMilliseconds;
  return static_cast<uint32_t>(milliseconds);
}

namespace internal {

// Waits through `wait(timeout_ms) -> bool` (true when the awaited thing
// happened) until it happens or `wait_delta` has passed on `now()`. An
// infinite `wait_delta` waits with INFINITE until it happens; zero or less
// gives false without waiting. A wait the system ends early, or one cut short
// by the finite-timeout limit, is resumed for the rest of the time.
template <typename WaitFunction, typename NowFunction>
bool WaitWithDeadline(Duration wait_delta, WaitFunction&& wait, NowFunction&& now) {
  if (wait_delta.is_max()) {
    while (!wait(kInfiniteWaitMilliseconds)) {
    }
    return true;
  }
  if (!wait_delta.is_positive()) return false;
  const MonotonicTime deadline = now() + wait_delta;
  Duration remaining = wait_delta;
  for (;;) {
    if (wait(FiniteWaitMilliseconds(remaining))) return true;
    remaining = deadline - now();
    if (!remaining.is_positive()) return false;
  }
}

}  // namespace internal

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAIT_TIMEOUT_H_
