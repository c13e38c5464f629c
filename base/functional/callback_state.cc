#include "base/functional/callback_state.h"

#include "base/check.h"

namespace base {

bool CallbackNeverCancelled(const CallbackState* /*state*/, CancelQueryKind kind) {
  return kind == CancelQueryKind::kAskMightBeValid;
}

void CallbackState::AddRef() {
  // A count below 1 means destroy has run or is running: reviving the state
  // would hand out freed bound arguments.
  const int32_t previous = ref_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK_GE(previous, 1);
}

void CallbackState::Release() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_(this);
}

}  // namespace base
