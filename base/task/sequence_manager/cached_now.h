// One clock reading shared by every decision of a scheduling phase.
//
// The thread controller makes one `CachedNow` per phase of its work and hands
// it down; the first caller that needs the time reads the clock, later ones
// get the same value, so one decision never mixes two readings.

#ifndef BASE_TASK_SEQUENCE_MANAGER_CACHED_NOW_H_
#define BASE_TASK_SEQUENCE_MANAGER_CACHED_NOW_H_

#include "base/task/sequence_manager/ticks_source.h"
#include "base/time/time.h"

namespace base::sequence_manager {

class CachedNow {
 public:
  explicit CachedNow(const TicksSource* clock) : clock_(clock) {}
  CachedNow(const CachedNow&) = delete;
  CachedNow& operator=(const CachedNow&) = delete;

  // Reads the clock on the first call only.
  MonotonicTime Now() {
    if (!has_value_) {
      value_ = clock_->ReadTicks();
      has_value_ = true;
    }
    return value_;
  }

  // Whether the clock was read already; asking reads nothing.
  bool has_value() const { return has_value_; }

  // Stores a reading taken elsewhere, as if the clock had returned it.
  void Set(MonotonicTime value) {
    value_ = value;
    has_value_ = true;
  }

  const TicksSource* clock() const { return clock_; }

 private:
  bool has_value_ = false;
  MonotonicTime value_;
  const TicksSource* clock_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_CACHED_NOW_H_
