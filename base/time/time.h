// Time values and clocks.
//
// All four types are one signed 64-bit count of microseconds:
//   `Duration`       a signed span;
//   `MonotonicTime`  a point on a clock that never goes back (deadlines,
//                    delays, task timing);
//   `WallTime`       a point in calendar time, counted from 1601-01-01 UTC;
//   `ThreadCpuTime`  CPU time consumed by the calling thread.
//
// The largest and smallest values are plus and minus infinity. Arithmetic
// saturates instead of overflowing; adding a finite span to an infinite value
// therefore moves it off infinity only by saturation, while adding an
// infinite span yields that infinity. Adding infinities of opposite signs is
// a broken invariant and traps.

#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <compare>
#include <cstdint>
#include <limits>

#include "base/immediate_crash.h"

// FILETIME, without <windows.h> in every user of this header.
struct _FILETIME;

namespace base {

namespace internal {

inline constexpr int64_t kTimeMax = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kTimeMin = std::numeric_limits<int64_t>::min();

constexpr bool IsInfiniteValue(int64_t value) { return value == kTimeMax || value == kTimeMin; }

// a + b, clamped to the int64 range.
constexpr int64_t SaturatedAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? kTimeMin : kTimeMax;
  return sum;
}

// a - b, clamped to the int64 range.
constexpr int64_t SaturatedSub(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kTimeMax : kTimeMin;
  return difference;
}

// a * b, clamped to the int64 range.
constexpr int64_t SaturatedMul(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return (a < 0) == (b < 0) ? kTimeMax : kTimeMin;
  return product;
}

// The addition rule shared by every type: a finite `delta` saturates, an
// infinite one wins, and opposite infinities trap.
constexpr int64_t AddDelta(int64_t value, int64_t delta) {
  if (!IsInfiniteValue(delta)) return SaturatedAdd(value, delta);
  if (IsInfiniteValue(value) && value != delta) ImmediateCrash();
  return delta;
}

// Negation that maps each infinity onto the other.
constexpr int64_t NegateDelta(int64_t delta) {
  if (delta == kTimeMax) return kTimeMin;
  if (delta == kTimeMin) return kTimeMax;
  return -delta;
}

}  // namespace internal

// A signed span of time in microseconds.
class Duration {
 public:
  constexpr Duration() = default;

  static constexpr Duration FromMicroseconds(int64_t us) { return Duration(us); }
  static constexpr Duration FromMilliseconds(int64_t ms) { return FromProduct(ms, 1000); }
  static constexpr Duration FromSeconds(int64_t s) { return FromProduct(s, 1000 * 1000); }
  static constexpr Duration FromMinutes(int64_t m) { return FromProduct(m, 60 * 1000 * 1000); }
  static constexpr Duration FromHours(int64_t h) {
    return FromProduct(h, int64_t{60} * 60 * 1000 * 1000);
  }
  static constexpr Duration FromDays(int64_t d) {
    return FromProduct(d, int64_t{24} * 60 * 60 * 1000 * 1000);
  }
  // Truncates toward zero and saturates; NaN traps.
  static Duration FromSecondsD(double s);
  static Duration FromMillisecondsD(double ms);

  static constexpr Duration Max() { return Duration(internal::kTimeMax); }
  static constexpr Duration Min() { return Duration(internal::kTimeMin); }

  constexpr bool is_zero() const { return us_ == 0; }
  constexpr bool is_positive() const { return us_ > 0; }
  constexpr bool is_negative() const { return us_ < 0; }
  constexpr bool is_max() const { return us_ == internal::kTimeMax; }
  constexpr bool is_min() const { return us_ == internal::kTimeMin; }
  constexpr bool is_inf() const { return internal::IsInfiniteValue(us_); }

  constexpr int64_t InMicroseconds() const { return us_; }
  // Truncated toward zero; infinities stay at the int64 limits.
  constexpr int64_t InMilliseconds() const { return is_inf() ? us_ : us_ / 1000; }
  // The ceiling; infinities stay at the int64 limits.
  constexpr int64_t InMillisecondsRoundedUp() const {
    if (is_inf()) return us_;
    const int64_t quotient = us_ / 1000;
    return quotient * 1000 < us_ ? quotient + 1 : quotient;
  }
  constexpr int64_t InSeconds() const { return is_inf() ? us_ : us_ / (1000 * 1000); }
  // Infinities give floating infinities.
  double InMillisecondsF() const;
  double InSecondsF() const;

  constexpr Duration operator+(Duration other) const {
    return Duration(internal::AddDelta(us_, other.us_));
  }
  constexpr Duration operator-(Duration other) const {
    return Duration(internal::AddDelta(us_, internal::NegateDelta(other.us_)));
  }
  constexpr Duration operator-() const { return Duration(internal::NegateDelta(us_)); }
  constexpr Duration& operator+=(Duration other) { return *this = *this + other; }
  constexpr Duration& operator-=(Duration other) { return *this = *this - other; }

  // Infinities keep their magnitude (times zero gives zero); finite products
  // saturate.
  constexpr Duration operator*(int64_t factor) const {
    if (factor == 0) return Duration();
    if (is_inf()) return (factor < 0) ? -*this : *this;
    return Duration(internal::SaturatedMul(us_, factor));
  }
  // Division by zero traps; infinities keep their magnitude.
  constexpr Duration operator/(int64_t divisor) const {
    if (divisor == 0) ImmediateCrash();
    if (is_inf()) return (divisor < 0) ? -*this : *this;
    return Duration(us_ / divisor);
  }
  // The remainder, with the sign of this value; a zero divisor traps.
  constexpr Duration operator%(Duration divisor) const {
    if (divisor.us_ == 0) ImmediateCrash();
    return Duration(us_ % divisor.us_);
  }

  constexpr auto operator<=>(const Duration&) const = default;

 private:
  constexpr explicit Duration(int64_t us) : us_(us) {}

  static constexpr Duration FromProduct(int64_t value, int64_t unit) {
    return Duration(internal::SaturatedMul(value, unit));
  }

  int64_t us_ = 0;
};

constexpr Duration operator*(int64_t factor, Duration duration) { return duration * factor; }

namespace internal {

// The arithmetic of a time point; `Derived` is the point type, so points of
// different clocks never mix.
template <typename Derived>
class TimePoint {
 public:
  // The value as microseconds since the clock's origin; for storage.
  static constexpr Derived FromInternalValue(int64_t us) {
    Derived point;
    point.us_ = us;
    return point;
  }
  constexpr int64_t ToInternalValue() const { return us_; }

  static constexpr Derived Max() { return FromInternalValue(kTimeMax); }
  static constexpr Derived Min() { return FromInternalValue(kTimeMin); }

  // The clock's origin stands for "no time".
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == kTimeMax; }
  constexpr bool is_min() const { return us_ == kTimeMin; }
  constexpr bool is_inf() const { return IsInfiniteValue(us_); }

  constexpr Duration since_origin() const { return Duration::FromMicroseconds(us_); }

  constexpr Derived operator+(Duration delta) const {
    return FromInternalValue(AddDelta(us_, delta.InMicroseconds()));
  }
  constexpr Derived operator-(Duration delta) const {
    return FromInternalValue(AddDelta(us_, NegateDelta(delta.InMicroseconds())));
  }
  constexpr Derived& operator+=(Duration delta) { return self() = *this + delta; }
  constexpr Derived& operator-=(Duration delta) { return self() = *this - delta; }
  // Saturating; infinities get no special treatment.
  constexpr Duration operator-(const TimePoint& other) const {
    return Duration::FromMicroseconds(SaturatedSub(us_, other.us_));
  }

  constexpr auto operator<=>(const TimePoint&) const = default;

 private:
  constexpr Derived& self() { return static_cast<Derived&>(*this); }

  int64_t us_ = 0;
};

}  // namespace internal

// A point on the monotonic clock: the performance counter when it is
// trustworthy, otherwise a rollover-protected millisecond timer.
class MonotonicTime : public internal::TimePoint<MonotonicTime> {
 public:
  constexpr MonotonicTime() = default;

  // The process's monotonic clock, through its replaceable pointer.
  static MonotonicTime Now();
  // The selected clock itself, without the pointer when it is the counter.
  static MonotonicTime NowFromClock();
  // Whether the performance counter backs the clock; selects it first.
  static bool IsHighResolution();

  // The first instant phase + k * interval at or after this time.
  MonotonicTime SnappedToNextTick(MonotonicTime phase, Duration interval) const;
};

// A point in calendar time: microseconds since 1601-01-01 00:00:00 UTC.
class WallTime : public internal::TimePoint<WallTime> {
 public:
  constexpr WallTime() = default;

  // The system time, recalibrated against the monotonic clock every minute.
  static WallTime Now();
  // The process's wall clock, through its pointer.
  static WallTime NowViaHook();

  // Calendar fields, each in the range of its SYSTEMTIME counterpart.
  struct Exploded {
    int32_t year;
    int32_t month;  // 1 to 12.
    int32_t day_of_week;
    int32_t day_of_month;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
  };

  // The time of `exploded`, read as local time when `is_local`, else as UTC.
  // A field outside 0 to 65535, or fields the system refuses, give 0 and
  // false. Carried only by the host programs (the `base_lifthost` library).
  static bool FromExploded(bool is_local, const Exploded& exploded, WallTime* time);

  // The time of a FILETIME count of 100 ns: 0 gives the null time, all ones
  // plus infinity. Host programs only.
  static WallTime FromFileTime(const _FILETIME& file_time);

  // The calendar fields of this time, in local time when `is_local`, else in
  // UTC. A time out of the FILETIME range (negative, or too large to count
  // in 100 ns) or a failed conversion gives all fields 0. Host programs
  // only.
  void Explode(bool is_local, Exploded* exploded) const;
};

// CPU time consumed by the calling thread.
class ThreadCpuTime : public internal::TimePoint<ThreadCpuTime> {
 public:
  constexpr ThreadCpuTime() = default;

  // The thread's cycle count scaled by the measured time-stamp-counter rate;
  // 0 until the rate is known, and always 0 where the clock is unsupported.
  static ThreadCpuTime Now();
  static ThreadCpuTime NowViaHook();
  // Whether the thread clock gives real values here.
  static bool IsSupported();
};

}  // namespace base

#endif  // BASE_TIME_TIME_H_
