/*
 * Gives the allocator a monotonic clock in microseconds that picks its source on first use.
 * AllocatorNow calls through g_now_function, which starts at FirstUseStub. The stub stores the
 * counter frequency, checks the CPU features, and installs either the counter clock or the
 * millisecond timer clock. The counter clock divides by that stored frequency, so selection must
 * run before it is called.
 */
#include "base/allocator/corvel/trawlen/allocator_clock.h"

#include <windows.h>
// Needs the types of windows.h.
#include <timeapi.h>

#include <atomic>

#include "base/allocator/corvel/trawlen/cpu_features.h"

namespace base {
namespace {

using ClockFunction = MonotonicTime (*)();

MonotonicTime FirstUseStub();

uint32_t DefaultMillisecondTicks() { return ::timeGetTime(); }

constinit std::atomic<ClockFunction> g_now_function{&FirstUseStub};
constinit std::atomic<ClockFunction> g_chosen_clock{&FirstUseStub};
// Stays 0 until selection runs.
constinit std::atomic<int64_t> g_counter_frequency{0};
// Upper 16 bits: wraps seen; low byte: the top byte of the last reading.
constinit std::atomic<uint32_t> g_rollover_state{0};
constinit std::atomic<corvel::internal::MillisecondTicksFunction> g_millisecond_ticks{
    &DefaultMillisecondTicks};

void AllocatorSelectClock() {
  LARGE_INTEGER frequency;
  // A failed query stores 0, which rules out the counter clock.
  const int64_t f = ::QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
  g_counter_frequency.store(f, std::memory_order_relaxed);
  corvel::AllocatorCpuFeatures features;
  features.Fill();
  const ClockFunction chosen = f > 0 && features.invariant_tsc
                                   ? &corvel::internal::AllocatorClockFromCounter
                                   : &corvel::internal::AllocatorClockFromTimer;
  ClockFunction expected = &FirstUseStub;
  // Only the first selection to finish replaces the stub; a racing second one leaves the installed
  // clock as it is.
  g_now_function.compare_exchange_strong(expected, chosen);
  g_chosen_clock.store(chosen);
}

MonotonicTime FirstUseStub() {
  AllocatorSelectClock();
  return g_chosen_clock.load()();
}

}  // namespace

MonotonicTime AllocatorNow() { return g_now_function.load(std::memory_order_acquire)(); }

namespace corvel::internal {

MonotonicTime AllocatorClockFromCounter() {
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  const int64_t c = counter.QuadPart;
  const int64_t f = g_counter_frequency.load(std::memory_order_relaxed);
  // Above this c * 1000000 would overflow.
  constexpr int64_t kSplitAbove = 9223372036854;
  // The split keeps each product in range. For example, f = 10,000,000 and c = 10^13 gives (10^6 *
  // 10^6) + 0 = 10^12 us.
  const int64_t us = c > kSplitAbove ? (c / f) * 1000000 + (c % f) * 1000000 / f : c * 1000000 / f;
  return MonotonicTime::FromInternalValue(us);
}

MonotonicTime AllocatorClockFromTimer() {
  for (;;) {
    uint32_t state = g_rollover_state.load(std::memory_order_acquire);
    const uint32_t t = g_millisecond_ticks.load(std::memory_order_relaxed)();
    const uint32_t top = t >> 24;
    const uint32_t last_top = state & 0xFF;
    // A top byte below the last one seen counts one wrap. For example, 0xFFFFFFF0 then 0x00000005
    // adds one.
    const uint64_t rollovers = (state >> 16) + (top < last_top ? 1 : 0);
    if (top != last_top) {
      const uint32_t next = (static_cast<uint32_t>(rollovers) << 16) | (state & 0xFF00) | top;
      // Another thread changed the state since it was loaded, so retry with a fresh state and a
      // fresh reading.
      if (!g_rollover_state.compare_exchange_strong(state, next)) continue;
    }
    // Wraps times 2^32 plus the ticks gives milliseconds, and times 1000 gives microseconds.
    return MonotonicTime::FromInternalValue(static_cast<int64_t>(((rollovers << 32) + t) * 1000));
  }
}

void SetMillisecondTicksForTesting(MillisecondTicksFunction ticks) {
  g_millisecond_ticks.store(ticks ? ticks : &DefaultMillisecondTicks);
  // The new source starts with no wraps and a last top byte of 0.
  g_rollover_state.store(0);
}

}  // namespace corvel::internal

}  // namespace base
