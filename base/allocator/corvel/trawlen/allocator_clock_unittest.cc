/*
 * Tests the allocator clock. One test checks that AllocatorNow never goes back. Another drives the
 * timer clock through a fake millisecond source to check its wrap counting. A third checks that
 * the counter clock reports microseconds.
 */
#include "base/allocator/corvel/trawlen/allocator_clock.h"

#include <windows.h>

#include <atomic>

#include "gtest/gtest.h"

namespace base {
namespace {

// This value is returned by FakeTicks as the timer clock's tick source.
constinit std::atomic<uint32_t> g_fake_ticks{0};
uint32_t FakeTicks() { return g_fake_ticks.load(); }

class AllocatorClockTest : public testing::Test {
 protected:
  // Puts the default tick source back and clears the wrap count, so later tests see the real
  // timer.
  void TearDown() override { corvel::internal::SetMillisecondTicksForTesting(nullptr); }
};

TEST_F(AllocatorClockTest, NowNeverGoesBack) {
  MonotonicTime previous = AllocatorNow();
  for (int i = 0; i < 1000; ++i) {
    const MonotonicTime now = AllocatorNow();
    ASSERT_GE(now, previous);
    previous = now;
  }
  // A reading of zero would mean the clock never advanced from its start.
  EXPECT_GT(previous.ToInternalValue(), 0);
}

TEST_F(AllocatorClockTest, TimerClockCountsWrapsOfTheMillisecondCounter) {
  corvel::internal::SetMillisecondTicksForTesting(&FakeTicks);
  struct Step {
    uint32_t ticks;
    int64_t expected_us;
  };
  constexpr int64_t k2To32 = int64_t{1} << 32;
  // Each step must land exactly on its expected value, and each must be later than the one before.
  // For example, 0xFF000000 followed by 0x00000001 makes a second wrap, giving (2 * 2^32 + 1) *
  // 1000.
  const Step steps[] = {
      {0x00000010, 0x10 * 1000},
      {0x7F000000, int64_t{0x7F000000} * 1000},
      {0xFFFFFFF0, int64_t{0xFFFFFFF0} * 1000},
      // The counter wrapped: one rollover.
      {0x00000005, (k2To32 + 5) * 1000},
      // Same top byte again: nothing changes.
      {0x00000009, (k2To32 + 9) * 1000},
      {0xFF000000, (k2To32 + 0xFF000000) * 1000},
      {0x00000001, (2 * k2To32 + 1) * 1000},
  };
  MonotonicTime previous;
  for (const Step& step : steps) {
    g_fake_ticks = step.ticks;
    const MonotonicTime now = corvel::internal::AllocatorClockFromTimer();
    EXPECT_EQ(now.ToInternalValue(), step.expected_us) << std::hex << step.ticks;
    EXPECT_GT(now, previous);
    previous = now;
  }
}

TEST_F(AllocatorClockTest, CounterClockIsInMicroseconds) {
  AllocatorNow();  // Selects the clock and stores the counter frequency.
  const MonotonicTime a = corvel::internal::AllocatorClockFromCounter();
  ::Sleep(20);
  const MonotonicTime b = corvel::internal::AllocatorClockFromCounter();
  const int64_t elapsed = (b - a).InMicroseconds();
  // The bounds are loose: Sleep(20) should give about 20000 us, and the window only checks the
  // scale.
  EXPECT_GE(elapsed, 15000);
  EXPECT_LT(elapsed, 5000000);
}

}  // namespace
}  // namespace base
