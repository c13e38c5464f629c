// Trap triggers.

#include "quib/core/watch.h"

#include <utility>

#include "quib/core/dispatcher.h"
#include "quib/core/request_context.h"
#include "quib/core/watcher_dispatcher.h"

namespace quib {

Watch::Watch(base::RefPtr<WatcherDispatcher> watcher, base::RefPtr<Dispatcher> dispatcher,
             uint64_t context, QuibHandleSignals signals, QuibTriggerCondition condition)
    : watcher_(std::move(watcher)),
      dispatcher_(std::move(dispatcher)),
      context_(context),
      signals_(signals),
      condition_(condition) {}

Watch::Watch() = default;

Watch::~Watch() = default;

// The watch reports only its own signal bits: with signals_ = 0b011 and satisfied_signals = 0b001,
// any_satisfied is true and all_satisfied is false, so the SATISFIED and UNSATISFIED conditions
// are both met.
bool Watch::NotifyState(const QuibHandleSignalsState& state, bool allowed_to_call_callback) {
  const bool any_satisfied = (state.satisfied_signals & signals_) != 0;
  const bool all_satisfied = (state.satisfied_signals & signals_) == signals_;
  bool met = false;
  // Any other condition value leaves met false, so the result stays SHOULD_WAIT.
  if (condition_ == QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED) met = any_satisfied;
  if (condition_ == QUIB_TRIGGER_CONDITION_SIGNALS_UNSATISFIED) met = !all_satisfied;

  QuibResult result = QUIB_RESULT_OK;
  if (!met) {
    result = QUIB_RESULT_SHOULD_WAIT;
    // Only the SATISFIED condition can end in FAILED_PRECONDITION, when none of the watched bits
    // can ever become satisfied; an unmet UNSATISFIED condition just waits.
    if (condition_ == QUIB_TRIGGER_CONDITION_SIGNALS_SATISFIED &&
        (state.satisfiable_signals & signals_) == 0) {
      result = QUIB_RESULT_FAILED_PRECONDITION;
    }
  }

  const bool ready = result == QUIB_RESULT_OK || result == QUIB_RESULT_FAILED_PRECONDITION;
  // The comparison with last_known_result_, which starts as UNKNOWN, queues one notification per
  // change, so a watch that stays ready is not reported again.
  if (ready && allowed_to_call_callback && result != last_known_result_) {
    // Every path that changes a watched handle's signals runs inside a
    // request context; without one there is no thread to deliver on.
    if (RequestContext* request_context = RequestContext::current()) {
      request_context->AddWatchNotifyFinalizer(base::RefPtr<Watch>(this), result, state);
    }
  }
  // Stored even when nothing is queued, so Arm reports the current state.
  last_known_signals_state_ = state;
  last_known_result_ = result;
  return ready;
}

void Watch::Cancel() {
  if (RequestContext* request_context = RequestContext::current()) {
    request_context->AddWatchCancelFinalizer(base::RefPtr<Watch>(this));
  }
}

void Watch::InvokeCallback(QuibResult result, const QuibHandleSignalsState& state,
                           QuibTrapEventFlags flags) {
  base::AutoLock lock(notification_lock_);
  // After a CANCELLED event nothing more is delivered; the cancellation itself still gets through
  // once.
  if (is_cancelled_) return;
  if (result == QUIB_RESULT_CANCELLED) is_cancelled_ = true;
  watcher_->InvokeWatchCallback(context_, result, state, flags);
}

}  // namespace quib
