/*
 * Tests the clock machinery of clock_internal.h by driving it with fake tick counts, fake
 * monotonic readings and counted system-time reads, and checks the real Windows clocks against the
 * system calls behind them. The pure pieces (tick conversion, clock choice, rollover counting,
 * wall calibration, cycle scaling, timer period counting) are checked against exact traced values.
 * The shared-state pieces are also run from several threads at once.
 */
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu/cpu_info.h"
#include "base/time/clock_internal.h"
#include "base/time/high_resolution_timer.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using internal::CounterTicksToMicroseconds;

// Lets fake readings and published pairs be written as plain microsecond counts.
MonotonicTime AtUs(int64_t us) { return MonotonicTime::FromInternalValue(us); }

TEST(CounterClockTest, ConvertsTicksWithoutOverflow) {
  constexpr int64_t kTenMhz = 10'000'000;
  EXPECT_EQ(CounterTicksToMicroseconds(0, kTenMhz), 0);
  // 15 * 1,000,000 / 10,000,000 is 1.5, and integer division truncates it to 1.
  EXPECT_EQ(CounterTicksToMicroseconds(15, kTenMhz), 1);
  EXPECT_EQ(CounterTicksToMicroseconds(10'000'000, kTenMhz), 1'000'000);
  EXPECT_EQ(CounterTicksToMicroseconds(3, 3'000'000), 1);
  // Just at and above the largest count whose product still fits.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000;
  // kLimit is the largest count that still takes the single-product path; every larger value takes
  // the split path.
  for (int64_t ticks : {kLimit, kLimit + 1, kLimit * 7 + 3, std::numeric_limits<int64_t>::max()}) {
    // The 128-bit product cannot overflow, so it gives the exact truncated quotient that the split
    // sum (ticks / f) * 1e6 + (ticks % f) * 1e6 / f must match.
    const __int128 exact = static_cast<__int128>(ticks) * 1'000'000 / kTenMhz;
    EXPECT_EQ(CounterTicksToMicroseconds(ticks, kTenMhz), static_cast<int64_t>(exact)) << ticks;
    // A frequency that does not divide the tick counts evenly, so the remainder term is non-zero.
    const __int128 exact_odd = static_cast<__int128>(ticks) * 1'000'000 / 2'929'687;
    EXPECT_EQ(CounterTicksToMicroseconds(ticks, 2'929'687), static_cast<int64_t>(exact_odd));
  }
}

TEST(MonotonicClockTest, CounterNeedsFrequencyAndInvariantTsc) {
  EXPECT_TRUE(internal::PrefersCounterClock(10'000'000, true));
  EXPECT_FALSE(internal::PrefersCounterClock(10'000'000, false));
  EXPECT_FALSE(internal::PrefersCounterClock(0, true));
}

TEST(MonotonicClockTest, SelectsTheCounterWhereTheTscIsInvariant) {
  LARGE_INTEGER frequency;
  // Repeats the selection rule on this machine: a working, positive counter frequency and an
  // invariant TSC.
  const bool has_counter = ::QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0;
  EXPECT_EQ(MonotonicTime::IsHighResolution(), has_counter && CpuInfo().has_invariant_tsc());
}

TEST(MonotonicClockTest, NeverGoesBackAcrossThreads) {
  std::atomic<int64_t> latest{0};
  std::atomic<bool> went_back{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      MonotonicTime previous = MonotonicTime::Now();
      for (int i = 0; i < 20000; ++i) {
        // Alternating the two entry points checks that the pointer path and the direct clock agree
        // in ordering within one thread.
        const MonotonicTime now = (i % 2) ? MonotonicTime::Now() : MonotonicTime::NowFromClock();
        if (now < previous) went_back = true;
        previous = now;
        int64_t seen = latest.load();
        // Raises `latest` to this reading unless a larger one is already stored; a failed
        // compare-exchange reloads `seen`, so the loop ends once `seen` is at least `now`.
        while (seen < now.ToInternalValue() &&
               !latest.compare_exchange_weak(seen, now.ToInternalValue())) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(went_back);
  // A reading taken after every thread has joined must not be behind the largest value any thread
  // saw.
  EXPECT_GE(MonotonicTime::Now().ToInternalValue(), latest.load());
}

TEST(RolloverClockTest, KeepsCountingAcrossTheTimerWrap) {
  internal::RolloverClock clock;
  uint32_t ticks = 0;
  auto source = [&] { return ticks; };
  // Read returns milliseconds times 1000, so dividing by 1000 gives back the millisecond count.
  auto read_ms = [&] { return clock.Read(source).ToInternalValue() / 1000; };

  // Top byte 0 equals the stored top byte 0, so this read takes the path that writes nothing.
  ticks = 0x00000010;
  EXPECT_EQ(read_ms(), 0x10);
  ticks = 0x7F000000;
  EXPECT_EQ(read_ms(), 0x7F000000);
  ticks = 0xFFFFFFF0;
  EXPECT_EQ(read_ms(), 0xFFFFFFF0);
  // Top byte 0 is below the stored 0xFF, so the wrap count becomes 1: 2^32 + 5.
  ticks = 0x00000005;  // Wrapped.
  EXPECT_EQ(read_ms(), (int64_t{1} << 32) + 5);
  ticks = 0x00000100;  // Same top byte: no second wrap counted.
  EXPECT_EQ(read_ms(), (int64_t{1} << 32) + 0x100);
  // Top byte 0xFF is stored now, so the next smaller top byte counts a wrap.
  ticks = 0xFF000000;
  EXPECT_EQ(read_ms(), (int64_t{1} << 32) + 0xFF000000);
  ticks = 0x01000000;  // Second wrap.
  EXPECT_EQ(read_ms(), (int64_t{2} << 32) + 0x01000000);
}

TEST(RolloverClockTest, RealTimerClockAdvances) {
  const MonotonicTime first = internal::MonotonicClockFromTimer();
  ::Sleep(20);
  const MonotonicTime second = internal::MonotonicClockFromTimer();
  EXPECT_GT(second, first);
  // The timer clock keeps only whole milliseconds, which Read scales by 1000.
  EXPECT_EQ(second.ToInternalValue() % 1000, 0);  // Whole milliseconds.
}

// A wall clock driven by a fake monotonic clock and a fake system time that
// counts its reads.
struct FakeWallSources {
  int64_t monotonic_us = 1'000'000;
  // Non-zero, because Read treats a stored wall value of 0 as no calibration yet.
  int64_t system_us = 13'000'000'000'000'000;
  // Each calibration reads the system time exactly once, so this counts calibrations.
  int system_reads = 0;

  MonotonicTime ReadClock() const { return AtUs(monotonic_us); }
  WallTime ReadSystem() {
    ++system_reads;
    return WallTime::FromInternalValue(system_us);
  }
};

TEST(WallClockTest, AddsMonotonicTimeAndRecalibratesAfterAMinute) {
  internal::WallClockCalibration calibration;
  FakeWallSources fake;
  auto now = [&] {
    return calibration.Now([&] { return fake.ReadClock(); }, [&] { return fake.ReadSystem(); })
        .ToInternalValue();
  };

  // Nothing is published yet, so Now calibrates at monotonic 1 s; elapsed is 0.
  EXPECT_EQ(now(), fake.system_us);  // First read calibrates.
  EXPECT_EQ(fake.system_reads, 1);

  // The system time moves by itself; within the minute only monotonic time
  // counts.
  const int64_t calibrated_wall = fake.system_us;
  fake.system_us += 5'000'000;
  fake.monotonic_us += 59'000'000;
  EXPECT_EQ(now(), calibrated_wall + 59'000'000);
  fake.monotonic_us += 1'000'000;  // Exactly 60 s is still fresh.
  // Elapsed equals kRecalibrationInterval, and the <= test keeps the calibration.
  EXPECT_EQ(now(), calibrated_wall + 60'000'000);
  EXPECT_EQ(fake.system_reads, 1);

  // 61 s after the calibration the system time is read again first.
  fake.monotonic_us += 1'000'000;
  // Elapsed is 61 s, so Now recalibrates; the new base wall already includes the 5 s system jump,
  // and elapsed restarts at 0.
  EXPECT_EQ(now(), fake.system_us);
  EXPECT_EQ(fake.system_reads, 2);
  fake.monotonic_us += 10;
  // The pair published by the recalibration is read back, and only the 10 microseconds since it
  // are added.
  EXPECT_EQ(now(), fake.system_us + 10);
  EXPECT_EQ(fake.system_reads, 2);
}

TEST(WallClockTest, ReadersNeverSeeAMixedPair) {
  internal::WallClockCalibration calibration;
  constexpr int64_t kOffset = 12'345'678'901;
  // Gives readers a valid pair before either writer has published.
  calibration.Publish(AtUs(1), WallTime::FromInternalValue(1 + kOffset));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int64_t> successful_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // The writers use odd and even values, so they contend on every pair; a writer that loses
      // the compare-exchange returns without publishing.
      for (int64_t i = 2 + w; i < 400000 && !stop; i += 2) {
        calibration.Publish(AtUs(i), WallTime::FromInternalValue(i + kOffset));
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200000; ++i) {
        MonotonicTime monotonic;
        WallTime wall;
        if (!calibration.Read(&monotonic, &wall)) continue;
        ++successful_reads;
        // Every published pair keeps wall minus monotonic at kOffset, so any other difference
        // means halves from two pairs.
        if (wall.ToInternalValue() - monotonic.ToInternalValue() != kOffset) ++mixed;
      }
    });
  }
  // Readers are joined first, and only then are the writers stopped, so writing continues for as
  // long as reading does.
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(mixed, 0);
  // Reads can fail while a write is in progress; at least one must succeed for the check above to
  // mean anything.
  EXPECT_GT(successful_reads, 0);
}

// A reader that comes exactly between a writer's two stores gets no pair
// (rather than the new monotonic time with the old wall time), and a second
// writer then is refused.
TEST(WallClockTest, NothingIsReadOrPublishedBetweenAWritersStores) {
  internal::WallClockCalibration calibration;
  constexpr int64_t kOffset = 12'345'678'901;
  calibration.Publish(AtUs(1), WallTime::FromInternalValue(1 + kOffset));
  bool read_between = true;
  // The hook runs after the monotonic store and before the wall store, while the sequence count is
  // odd.
  calibration.Publish(AtUs(2), WallTime::FromInternalValue(2 + kOffset), [&] {
    MonotonicTime monotonic;
    WallTime wall;
    read_between = calibration.Read(&monotonic, &wall);
    // The odd sequence makes this Publish return at once, so pair 3 is never stored.
    calibration.Publish(AtUs(3), WallTime::FromInternalValue(3 + kOffset));
  });
  EXPECT_FALSE(read_between);
  MonotonicTime monotonic;
  WallTime wall;
  ASSERT_TRUE(calibration.Read(&monotonic, &wall));
  EXPECT_EQ(monotonic, AtUs(2));
  EXPECT_EQ(wall.ToInternalValue(), 2 + kOffset);
}

TEST(WallClockTest, FollowsTheSystemTime) {
  FILETIME file_time;
  ::GetSystemTimeAsFileTime(&file_time);
  // FILETIME counts 100 ns units since 1601, the origin of WallTime, so dividing by 10 gives
  // comparable microseconds.
  const int64_t system_us = static_cast<int64_t>(
      ((static_cast<uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime) / 10);
  const WallTime now = WallTime::Now();
  // Generous: only a gross error (wrong origin or unit) can be this far off.
  EXPECT_LT(std::abs(now.ToInternalValue() - system_us), 10'000'000);
  EXPECT_LT(std::abs(WallTime::NowViaHook().ToInternalValue() - system_us), 10'000'000);
}

TEST(ThreadCpuTimeTest, UnsupportedClockReportsZero) {
  // Wine only stubs QueryThreadCycleTime; where it works the first reading
  // of a process is 0 as well, as the rate is not measured yet.
  ULONG64 cycles = 0;
  // Where the cycle clock works, the test only checks the support flag and skips the zero checks.
  if (::QueryThreadCycleTime(::GetCurrentThread(), &cycles)) {
    EXPECT_EQ(ThreadCpuTime::IsSupported(), CpuInfo().has_invariant_tsc());
    GTEST_SKIP() << "the thread cycle clock works here";
  }
  EXPECT_FALSE(ThreadCpuTime::IsSupported());
  EXPECT_TRUE(ThreadCpuTime::Now().is_null());
  ::Sleep(60);  // Past the rate measurement's minimum.
  EXPECT_TRUE(ThreadCpuTime::Now().is_null());
  EXPECT_TRUE(ThreadCpuTime::NowViaHook().is_null());
}

TEST(ThreadCpuTimeTest, ScalesCyclesByTheRate) {
  EXPECT_TRUE(internal::ThreadCyclesToCpuTime(123456, 0).is_null());
  // 3e9 / 2e9 * 1e6 gives 1,500,000.
  EXPECT_EQ(internal::ThreadCyclesToCpuTime(3'000'000'000, 2e9).ToInternalValue(), 1'500'000);
  // 2,999 / 1e9 * 1e6 is 2.999, and the cast to int64 drops the fraction.
  EXPECT_EQ(internal::ThreadCyclesToCpuTime(2'999, 1e9).ToInternalValue(), 2);  // Truncated.
}

TEST(HighResolutionTimerTest, PeriodFollowsTheRequestCount) {
  internal::TimerPeriodRequests requests;
  std::vector<std::pair<char, uint32_t>> calls;
  auto update = [&](bool activating) {
    requests.Update(
        activating, [&](uint32_t ms) { calls.emplace_back('B', ms); },
        [&](uint32_t ms) { calls.emplace_back('E', ms); });
  };
  // The count goes from 0 to 1: the period moves from 0 to 8, so only begin(8) runs.
  update(true);
  // The count is 2 and the wanted period is still 8, so neither callback runs.
  update(true);
  update(false);
  EXPECT_EQ(requests.period(), 8u);
  EXPECT_EQ(calls, (std::vector<std::pair<char, uint32_t>>{{'B', 8}}));
  // The count drops to 0: end(8) runs, and no begin follows because no request is left.
  update(false);
  EXPECT_EQ(requests.period(), 0u);
  EXPECT_EQ(calls, (std::vector<std::pair<char, uint32_t>>{{'B', 8}, {'E', 8}}));
}

TEST(HighResolutionTimerTest, RealTimerAcceptsBalancedRequests) {
  EXPECT_TRUE(ActivateHighResolutionTimer(true));
  EXPECT_TRUE(ActivateHighResolutionTimer(false));
}

}  // namespace
}  // namespace base
