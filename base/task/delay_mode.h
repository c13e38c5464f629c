// How the leeway of a delayed task applies.

#ifndef BASE_TASK_DELAY_MODE_H_
#define BASE_TASK_DELAY_MODE_H_

#include <cstdint>

namespace base {

// Any value other than the two below allows no leeway in either direction.
enum class DelayMode : int32_t {
  // The task may run up to its leeway after its run time.
  kLateLeeway = 0,
  // The task may run up to its leeway before its run time.
  kEarlyLeeway = 1,
};

}  // namespace base

#endif  // BASE_TASK_DELAY_MODE_H_
