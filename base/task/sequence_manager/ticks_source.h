// The clock the scheduler reads through.
//
// A sequence manager and its thread controller read time only through a
// `TicksSource`, so that tests can drive a thread's scheduling with a clock
// they advance by hand. The process default reads `MonotonicTime::Now`.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TICKS_SOURCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TICKS_SOURCE_H_

#include "base/time/time.h"

namespace base::sequence_manager {

class TicksSource {
 public:
  virtual ~TicksSource() = default;

  // The current time of this clock.
  virtual MonotonicTime ReadTicks() const = 0;
};

// The process-wide clock that reads `MonotonicTime::Now`; never destroyed.
TicksSource* DefaultTicksSource();

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TICKS_SOURCE_H_
