// Request contexts and the thread-local slot that names each thread's
// current one.

#include "quib/core/request_context.h"

#include <utility>

#include "base/check.h"
#include "base/threading/thread_local_slot.h"

namespace quib {
namespace {

base::ThreadLocalSlot& CurrentContextSlot() {
  static base::ThreadLocalSlot slot;
  return slot;
}

}  // namespace

RequestContext::RequestContext(Source source) : source_(source) {
  base::ThreadLocalSlot& slot = CurrentContextSlot();
  if (slot.Get() == nullptr) slot.Set(this);
}

RequestContext::~RequestContext() {
  // A nested context never received finalizers: they all went to the
  // current one.
  if (!IsCurrent()) return;

  // Cleared first, so that each handler's own context below becomes current
  // and collects whatever that handler raises.
  CurrentContextSlot().Set(nullptr);

  const QuibTrapEventFlags flags = EventFlags();
  for (size_t i = 0; i < watch_cancel_finalizers_.size(); ++i) {
    RequestContext handler_context(Source::kLocalApi);
    watch_cancel_finalizers_[i]->InvokeCallback(QUIB_RESULT_CANCELLED, QuibHandleSignalsState{0, 0},
                                                flags);
  }
  for (size_t i = 0; i < watch_notify_finalizers_.size(); ++i) {
    const WatchNotifyFinalizer& finalizer = watch_notify_finalizers_[i];
    RequestContext handler_context(source_);
    finalizer.watch->InvokeCallback(finalizer.result, finalizer.state, flags);
  }
}

// static
RequestContext* RequestContext::current() {
  return static_cast<RequestContext*>(CurrentContextSlot().Get());
}

void RequestContext::AddWatchNotifyFinalizer(base::RefPtr<Watch> watch, QuibResult result,
                                             const QuibHandleSignalsState& state) {
  CHECK(IsCurrent());
  watch_notify_finalizers_.push_back(WatchNotifyFinalizer{std::move(watch), result, state});
}

void RequestContext::AddWatchCancelFinalizer(base::RefPtr<Watch> watch) {
  CHECK(IsCurrent());
  watch_cancel_finalizers_.push_back(std::move(watch));
}

QuibTrapEventFlags RequestContext::EventFlags() const {
  return source_ == Source::kLocalApi ? QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL
                                      : QUIB_TRAP_EVENT_FLAG_NONE;
}

}  // namespace quib
