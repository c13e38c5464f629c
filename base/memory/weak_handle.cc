/*
 * Holds the weak flag's final release and the owner's flag lifecycle: invalidate the flag on
 * destruction, or invalidate it and swap in a new one.
 */
#include "base/memory/weak_handle.h"

namespace base {

void WeakFlag::Release() const {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace internal {

WeakFlagOwner::WeakFlagOwner() : flag_(new WeakFlag) {}

WeakFlagOwner::~WeakFlagOwner() { flag_->Invalidate(); }

void WeakFlagOwner::InvalidateWeakHandles() {
  flag_->Invalidate();
  // The fresh flag lets handles made from now on stay valid.
  flag_ = RefPtr<WeakFlag>(new WeakFlag);
}

}  // namespace internal
}  // namespace base
