// The Windows clocks behind the Now operations.
//
// The monotonic clock is chosen on its first read: the performance counter
// when the processor's time-stamp counter is invariant, else timeGetTime
// extended past its 32-bit wrap. The wall clock adds monotonic time to a
// system-time reading taken at most a minute ago, so successive readings do
// not jump with small system-time adjustments. The thread clock scales the
// thread's cycle count by a once-measured time-stamp-counter rate.

#include <windows.h>

#include <intrin.h>
#include <mmsystem.h>

#include <atomic>

#include "base/cpu/cpu_info.h"
#include "base/time/clock_internal.h"
#include "base/time/time.h"

namespace base {

namespace {

using MonotonicClock = MonotonicTime (*)();
using WallClock = WallTime (*)();
using ThreadClock = ThreadCpuTime (*)();

// What MonotonicTime::Now calls; the selection replaces it once.
constinit std::atomic<MonotonicClock> g_monotonic_clock{&MonotonicTime::NowFromClock};
// The raw clock; set by the selection.
constinit std::atomic<MonotonicClock> g_internal_clock{&internal::SelectAndReadMonotonicClock};
// Nothing in this library installs other wall or thread clocks.
constinit std::atomic<WallClock> g_wall_clock{&WallTime::Now};
constinit std::atomic<ThreadClock> g_thread_clock{&ThreadCpuTime::Now};

constinit std::atomic<int64_t> g_counter_frequency{0};
constinit internal::RolloverClock g_rollover_clock;
constinit internal::WallClockCalibration g_wall_calibration;
constinit std::atomic<double> g_tsc_ticks_per_second{0.0};

// The performance-counter conversion, inlined into every reader.
inline MonotonicTime ReadCounterClock() {
  LARGE_INTEGER ticks;
  ::QueryPerformanceCounter(&ticks);
  return MonotonicTime::FromInternalValue(internal::CounterTicksToMicroseconds(
      ticks.QuadPart, g_counter_frequency.load(std::memory_order_relaxed)));
}

uint32_t DefaultMillisecondTicks() { return ::timeGetTime(); }

MonotonicClock SelectMonotonicClock() {
  LARGE_INTEGER frequency;
  if (!::QueryPerformanceFrequency(&frequency)) frequency.QuadPart = 0;
  g_counter_frequency.store(frequency.QuadPart, std::memory_order_relaxed);
  const bool invariant_tsc = CpuInfo().has_invariant_tsc();
  const MonotonicClock chosen = internal::PrefersCounterClock(frequency.QuadPart, invariant_tsc)
                                    ? &internal::MonotonicClockFromCounter
                                    : &internal::MonotonicClockFromTimer;
  MonotonicClock expected = &MonotonicTime::NowFromClock;
  g_monotonic_clock.compare_exchange_strong(expected, chosen);
  g_internal_clock.store(chosen);
  return chosen;
}

// The internal clock with the counter conversion inlined.
inline MonotonicTime ReadInternalClock() {
  const MonotonicClock clock = g_internal_clock.load(std::memory_order_relaxed);
  if (clock == &internal::MonotonicClockFromCounter) return ReadCounterClock();
  return clock();
}

WallTime ReadSystemTime() {
  FILETIME file_time;
  ::GetSystemTimeAsFileTime(&file_time);
  const uint64_t hundreds_of_ns =
      (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime;
  return WallTime::FromInternalValue(static_cast<int64_t>(hundreds_of_ns / 10));
}

// Whether the thread's cycle count can be read at all; Wine, for one, only
// stubs QueryThreadCycleTime and leaves the output untouched.
bool ReadThreadCycles(uint64_t* cycles) {
  ULONG64 value = 0;
  if (!::QueryThreadCycleTime(::GetCurrentThread(), &value)) return false;
  *cycles = value;
  return true;
}

struct RateStartReadings {
  uint64_t tsc;
  int64_t counter;
};

// Measures the time-stamp-counter rate against the performance counter; 0
// while less than 50 ms passed since the first measurement of the process.
double MeasureTscTicksPerSecond() {
  const HANDLE thread = ::GetCurrentThread();
  const int previous_priority = ::GetThreadPriority(thread);
  ::SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
  static const RateStartReadings start = [] {
    RateStartReadings readings;
    readings.tsc = __rdtsc();
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    readings.counter = counter.QuadPart;
    return readings;
  }();
  const uint64_t tsc_now = __rdtsc();
  LARGE_INTEGER counter_now;
  ::QueryPerformanceCounter(&counter_now);
  ::SetThreadPriority(thread, previous_priority);

  LARGE_INTEGER frequency;
  if (!::QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return 0;
  const double elapsed_seconds = static_cast<double>(counter_now.QuadPart - start.counter) /
                                 static_cast<double>(frequency.QuadPart);
  if (elapsed_seconds < 0.05) return 0;
  const double rate = static_cast<double>(tsc_now - start.tsc) / elapsed_seconds;
  g_tsc_ticks_per_second.store(rate, std::memory_order_relaxed);
  return rate;
}

}  // namespace

namespace internal {

MonotonicTime MonotonicClockFromCounter() { return ReadCounterClock(); }

MonotonicTime MonotonicClockFromTimer() { return g_rollover_clock.Read(&DefaultMillisecondTicks); }

MonotonicTime SelectAndReadMonotonicClock() { return SelectMonotonicClock()(); }

}  // namespace internal

MonotonicTime MonotonicTime::Now() { return g_monotonic_clock.load(std::memory_order_relaxed)(); }

MonotonicTime MonotonicTime::NowFromClock() { return ReadInternalClock(); }

bool MonotonicTime::IsHighResolution() {
  MonotonicClock clock = g_internal_clock.load();
  if (clock == &internal::SelectAndReadMonotonicClock) clock = SelectMonotonicClock();
  return clock == &internal::MonotonicClockFromCounter;
}

WallTime WallTime::Now() { return g_wall_calibration.Now(&ReadInternalClock, &ReadSystemTime); }

WallTime WallTime::NowViaHook() { return g_wall_clock.load(std::memory_order_relaxed)(); }

ThreadCpuTime ThreadCpuTime::Now() {
  uint64_t cycles = 0;
  if (!ReadThreadCycles(&cycles)) return ThreadCpuTime();
  double rate = g_tsc_ticks_per_second.load(std::memory_order_relaxed);
  if (rate == 0) rate = MeasureTscTicksPerSecond();
  return internal::ThreadCyclesToCpuTime(cycles, rate);
}

ThreadCpuTime ThreadCpuTime::NowViaHook() {
  return g_thread_clock.load(std::memory_order_relaxed)();
}

bool ThreadCpuTime::IsSupported() {
  static const bool supported = [] {
    uint64_t cycles = 0;
    return CpuInfo().has_invariant_tsc() && ReadThreadCycles(&cycles);
  }();
  return supported;
}

}  // namespace base
