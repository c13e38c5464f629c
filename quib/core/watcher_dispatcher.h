// The trap behind a trap handle. It holds triggers (`Watch`es), learns the
// signals of the watched handles through their watcher sets, and once armed
// calls the embedder's handler with one event when a trigger becomes ready.
//
// Lock order: a watched dispatcher's signal lock, then `lock_` (state
// reports arrive with the dispatcher's lock held). The trap never calls into
// a dispatcher while it holds `lock_`.

#ifndef QUIB_CORE_WATCHER_DISPATCHER_H_
#define QUIB_CORE_WATCHER_DISPATCHER_H_

#include <cstdint>
#include <map>
#include <set>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "quib/core/dispatcher.h"
#include "quib/core/system_thunks.h"
#include "quib/core/watch.h"

namespace quib {

class WatcherDispatcher : public Dispatcher {
 public:
  explicit WatcherDispatcher(QuibTrapEventHandler handler);

  // Called by a watched dispatcher, with its signal lock held, for each new
  // state.
  void NotifyHandleState(Dispatcher* dispatcher, const QuibHandleSignalsState& state);
  // Called by a watched dispatcher, with its signal lock held, when it
  // closes or leaves in a message: its trigger is cancelled.
  void NotifyHandleClosed(Dispatcher* dispatcher);
  // Calls the handler with one event; after the trap closed only
  // cancellations get through.
  void InvokeWatchCallback(uint64_t context, QuibResult result, const QuibHandleSignalsState& state,
                           QuibTrapEventFlags flags);

  // Dispatcher:
  Type GetType() const override;
  QuibResult Close() override;
  QuibResult WatchDispatcher(base::RefPtr<Dispatcher> dispatcher, QuibHandleSignals signals,
                             QuibTriggerCondition condition, uint64_t context) override;
  QuibResult CancelWatch(uint64_t context) override;
  QuibResult Arm(uint32_t* num_blocking_events, QuibTrapEvent* blocking_events) override;

 private:
  ~WatcherDispatcher() override;

  // Removes `watch` from the maps where it still stands. Expects `lock_`.
  void ForgetWatchNoLock(Watch* watch);

  const QuibTrapEventHandler handler_;

  base::Lock lock_;
  bool armed_ = false;
  bool closed_ = false;
  std::map<uint64_t, base::RefPtr<Watch>> watches_;
  std::map<Dispatcher*, base::RefPtr<Watch>> watched_handles_;
  // Watches whose last known result is OK or FAILED_PRECONDITION.
  std::set<Watch*> ready_watches_;
  // The watch `Arm` reported last; the next report starts after it.
  base::RefPtr<Watch> last_watch_to_block_arming_;
};

}  // namespace quib

#endif  // QUIB_CORE_WATCHER_DISPATCHER_H_
