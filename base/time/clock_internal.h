// The machinery behind the clocks of base/time/time.h.
//
// Kept apart so that the clock logic can be driven by fake tick sources,
// counters and system times in tests; callers use the Now operations.

#ifndef BASE_TIME_CLOCK_INTERNAL_H_
#define BASE_TIME_CLOCK_INTERNAL_H_

#include <atomic>
#include <cstdint>

#include "base/time/time.h"

namespace base::internal {

// Converts performance-counter ticks to microseconds at `frequency` ticks per
// second. Splits the division only where ticks * 1,000,000 would overflow.
constexpr int64_t CounterTicksToMicroseconds(int64_t ticks, int64_t frequency) {
  constexpr int64_t kMicrosecondsPerSecond = 1000 * 1000;
  if (ticks > std::numeric_limits<int64_t>::max() / kMicrosecondsPerSecond) {
    return (ticks / frequency) * kMicrosecondsPerSecond +
           (ticks % frequency) * kMicrosecondsPerSecond / frequency;
  }
  return ticks * kMicrosecondsPerSecond / frequency;
}

// Whether the performance counter can back the monotonic clock.
constexpr bool PrefersCounterClock(int64_t frequency, bool has_invariant_tsc) {
  return frequency > 0 && has_invariant_tsc;
}

// The two clocks the selection chooses between, and the first reader.
MonotonicTime MonotonicClockFromCounter();
MonotonicTime MonotonicClockFromTimer();
MonotonicTime SelectAndReadMonotonicClock();

// A 48-bit millisecond clock built from a 32-bit tick count that wraps every
// 49.7 days. The whole state is one word so that readers share it lock-free:
// the low byte holds the top 8 bits of the last tick value seen, the high
// half the number of wraps. The common case (top byte unchanged) only reads.
class RolloverClock {
 public:
  constexpr RolloverClock() = default;

  // `read_ticks` gives the current 32-bit millisecond count.
  template <typename TickSource>
  MonotonicTime Read(TickSource&& read_ticks) {
    for (;;) {
      uint32_t state = state_.load(std::memory_order_relaxed);
      const uint32_t ticks = read_ticks();
      const uint32_t stored_top = state & 0xFF;
      const uint32_t top = ticks >> 24;
      const uint32_t rollovers = (state >> 16) + (top < stored_top ? 1 : 0);
      if (top != stored_top) {
        const uint32_t desired = (rollovers << 16) | (state & 0xFF00) | top;
        if (!state_.compare_exchange_strong(state, desired, std::memory_order_relaxed)) continue;
      }
      const int64_t milliseconds = (static_cast<int64_t>(rollovers) << 32) + ticks;
      return MonotonicTime::FromInternalValue(milliseconds * 1000);
    }
  }

 private:
  std::atomic<uint32_t> state_{0};
};

// The wall clock's calibration: a monotonic reading and the system time taken
// right after it. The two values are published as one pair under a sequence
// count, so a reader never combines a new base with an old one, and readers
// never write shared memory. A writer that finds another one mid-update does
// not wait: its own fresh pair is as good, it just is not published.
class WallClockCalibration {
 public:
  static constexpr Duration kRecalibrationInterval = Duration::FromSeconds(60);

  constexpr WallClockCalibration() = default;

  // The default of `Publish`'s test hook: nothing.
  struct NoHook {
    void operator()() const {}
  };

  // Gives the published pair; false before the first calibration and while a
  // writer is between its two stores.
  bool Read(MonotonicTime* monotonic, WallTime* wall) const {
    const uint64_t sequence = sequence_.load(std::memory_order_acquire);
    if (sequence & 1) return false;
    const int64_t monotonic_us = monotonic_us_.load(std::memory_order_relaxed);
    const int64_t wall_us = wall_us_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != sequence || wall_us == 0) return false;
    *monotonic = MonotonicTime::FromInternalValue(monotonic_us);
    *wall = WallTime::FromInternalValue(wall_us);
    return true;
  }

  // Publishes a pair unless another writer is publishing one. Tests pass
  // `between_stores`, which runs between the two stores, to stand in for a
  // reader or writer that comes exactly then.
  template <typename BetweenStores = NoHook>
  void Publish(MonotonicTime monotonic, WallTime wall, BetweenStores between_stores = {}) {
    uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    if (sequence & 1) return;
    if (!sequence_.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed)) {
      return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    monotonic_us_.store(monotonic.ToInternalValue(), std::memory_order_relaxed);
    between_stores();
    wall_us_.store(wall.ToInternalValue(), std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  // The wall time now: the calibration's wall time plus the monotonic time
  // elapsed since it; recalibrates first when there is none or when it is
  // more than a minute old.
  template <typename ReadClock, typename ReadSystemTime>
  WallTime Now(ReadClock&& read_clock, ReadSystemTime&& read_system_time) {
    MonotonicTime base_monotonic;
    WallTime base_wall;
    bool fresh = false;
    if (!Read(&base_monotonic, &base_wall)) {
      Calibrate(read_clock, read_system_time, &base_monotonic, &base_wall);
      fresh = true;
    }
    for (;;) {
      const Duration elapsed = read_clock() - base_monotonic;
      if (fresh || elapsed <= kRecalibrationInterval) {
        return WallTime() + (elapsed + base_wall.since_origin());
      }
      Calibrate(read_clock, read_system_time, &base_monotonic, &base_wall);
      fresh = true;
    }
  }

 private:
  template <typename ReadClock, typename ReadSystemTime>
  void Calibrate(ReadClock& read_clock, ReadSystemTime& read_system_time, MonotonicTime* monotonic,
                 WallTime* wall) {
    *monotonic = read_clock();
    *wall = read_system_time();
    Publish(*monotonic, *wall);
  }

  std::atomic<uint64_t> sequence_{0};
  std::atomic<int64_t> monotonic_us_{0};
  std::atomic<int64_t> wall_us_{0};
};

// The thread clock's conversion: 0 while the rate is unknown.
inline ThreadCpuTime ThreadCyclesToCpuTime(uint64_t cycles, double ticks_per_second) {
  if (ticks_per_second == 0) return ThreadCpuTime();
  return ThreadCpuTime::FromInternalValue(
      static_cast<int64_t>(static_cast<double>(cycles) / ticks_per_second * 1000000.0));
}

}  // namespace base::internal

#endif  // BASE_TIME_CLOCK_INTERNAL_H_
