// Raises the system timer resolution while work needs fine-grained wake-ups.
//
// Requests are counted process-wide: while any is active the timer period is
// 8 ms, and it returns to the system default when the last one ends.

#ifndef BASE_TIME_HIGH_RESOLUTION_TIMER_H_
#define BASE_TIME_HIGH_RESOLUTION_TIMER_H_

#include <cstdint>

namespace base {

// Adds (`activating`) or removes one request; callers keep theirs balanced.
// Always true.
bool ActivateHighResolutionTimer(bool activating);

namespace internal {

// The request count and the period currently begun; guarded by the caller.
class TimerPeriodRequests {
 public:
  static constexpr uint32_t kHighResolutionPeriodMs = 8;

  constexpr TimerPeriodRequests() = default;

  // Counts the request, then moves the system period to match through
  // `begin_period(ms)` and `end_period(ms)`.
  template <typename BeginPeriod, typename EndPeriod>
  void Update(bool activating, BeginPeriod&& begin_period, EndPeriod&& end_period) {
    requests_ += activating ? 1 : -1;
    const uint32_t wanted = requests_ != 0 ? kHighResolutionPeriodMs : 0;
    if (wanted == period_) return;
    if (period_ != 0) end_period(period_);
    period_ = wanted;
    if (requests_ != 0) begin_period(wanted);
  }

  int32_t requests() const { return requests_; }
  uint32_t period() const { return period_; }

 private:
  int32_t requests_ = 0;
  uint32_t period_ = 0;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_TIME_HIGH_RESOLUTION_TIMER_H_
