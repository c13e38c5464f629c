// The parts of the time types that need floating point or are too large to
// inline.

#include "base/time/time.h"

#include <cmath>
#include <limits>

#include "base/check.h"

namespace base {

namespace {

// Truncates toward zero and clamps to the int64 range.
Duration FromMicrosecondsD(double us) {
  CHECK(!std::isnan(us));
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (us >= kLimit) return Duration::Max();
  if (us <= -kLimit) return Duration::Min();
  return Duration::FromMicroseconds(static_cast<int64_t>(us));
}

}  // namespace

Duration Duration::FromSecondsD(double s) { return FromMicrosecondsD(s * 1000000.0); }

Duration Duration::FromMillisecondsD(double ms) { return FromMicrosecondsD(ms * 1000.0); }

double Duration::InMillisecondsF() const {
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(us_) / 1000.0;
}

double Duration::InSecondsF() const {
  if (is_max()) return std::numeric_limits<double>::infinity();
  if (is_min()) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(us_) / 1000000.0;
}

MonotonicTime MonotonicTime::SnappedToNextTick(MonotonicTime phase, Duration interval) const {
  Duration offset = phase - *this;
  if (!offset.is_inf() && !interval.is_zero() && !interval.is_inf()) offset = offset % interval;
  if (offset.is_zero()) return *this;
  if (phase < *this) offset += interval;
  return *this + offset;
}

}  // namespace base
