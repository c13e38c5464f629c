// When a thread must next wake up for delayed work.

#ifndef BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_
#define BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_

#include <cstdint>

#include "base/task/delay_mode.h"
#include "base/time/time.h"

namespace base::sequence_manager {

// Whether the wake-up needs the high-resolution system timer.
enum class WakeUpPrecision : int32_t {
  kLowResolution = 0,
  kHighResolution = 1,
};

struct WakeUp {
  // The null time means that the work is due now.
  MonotonicTime time;
  Duration leeway;
  WakeUpPrecision resolution = WakeUpPrecision::kLowResolution;
  DelayMode delay_policy = DelayMode::kLateLeeway;

  // `time` less the leeway under `kEarlyLeeway` (saturating).
  MonotonicTime EarliestTime() const {
    return delay_policy == DelayMode::kEarlyLeeway ? time - leeway : time;
  }
  // `time` plus the leeway under `kLateLeeway` (saturating).
  MonotonicTime LatestTime() const {
    return delay_policy == DelayMode::kLateLeeway ? time + leeway : time;
  }
  bool is_immediate() const { return time.is_null(); }

  friend bool operator==(const WakeUp&, const WakeUp&) = default;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_WAKE_UP_H_
