// One trap trigger: it watches one handle for a set of signals and a
// condition, and carries the embedder's context. Its events reach the trap's
// handler through the thread's request context, never under an IPC lock.

#ifndef QUIB_CORE_WATCH_H_
#define QUIB_CORE_WATCH_H_

#include <cstdint>

#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "quib/core/system_types.h"

namespace quib {

class Dispatcher;
class WatcherDispatcher;

class Watch : public base::AtomicRefCounted<Watch> {
 public:
  Watch(base::RefPtr<WatcherDispatcher> watcher, base::RefPtr<Dispatcher> dispatcher,
        uint64_t context, QuibHandleSignals signals, QuibTriggerCondition condition);

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Computes the trigger's result for `state` and stores both as the last
  // known ones. When the result newly became OK or FAILED_PRECONDITION and
  // `allowed_to_call_callback` is set, queues a notification on the current
  // request context. True when the trigger is ready (OK or
  // FAILED_PRECONDITION). Called with the trap's lock held.
  bool NotifyState(const QuibHandleSignalsState& state, bool allowed_to_call_callback);

  // Queues the trigger's last event, QUIB_RESULT_CANCELLED, on the current
  // request context.
  void Cancel();

  // Delivers one event to the trap's handler. Runs with no IPC lock held,
  // inside a request context of its own. Deliveries of one watch never
  // overlap, and none follows its cancellation.
  virtual void InvokeCallback(QuibResult result, const QuibHandleSignalsState& state,
                              QuibTrapEventFlags flags);

  Dispatcher* dispatcher() const { return dispatcher_.get(); }
  uint64_t context() const { return context_; }
  // Both read with the trap's lock held.
  QuibResult last_known_result() const { return last_known_result_; }
  const QuibHandleSignalsState& last_known_signals_state() const {
    return last_known_signals_state_;
  }

 protected:
  friend class base::AtomicRefCounted<Watch>;
  // For watches that deliver somewhere else than a trap; they override
  // `InvokeCallback`.
  Watch();
  virtual ~Watch();

 private:
  const base::RefPtr<WatcherDispatcher> watcher_;
  const base::RefPtr<Dispatcher> dispatcher_;
  const uint64_t context_ = 0;
  const QuibHandleSignals signals_ = 0;
  const QuibTriggerCondition condition_ = 0;

  // Guarded by the trap's lock.
  QuibResult last_known_result_ = QUIB_RESULT_UNKNOWN;
  QuibHandleSignalsState last_known_signals_state_ = {0, 0};

  // Held while an event is delivered, so deliveries never overlap.
  base::Lock notification_lock_;
  bool is_cancelled_ = false;
};

}  // namespace quib

#endif  // QUIB_CORE_WATCH_H_
