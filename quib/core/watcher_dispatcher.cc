// Traps.

#include "quib/core/watcher_dispatcher.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quib {
namespace {

constexpr uint32_t kTrapEventSize = sizeof(QuibTrapEvent);

}  // namespace

WatcherDispatcher::WatcherDispatcher(QuibTrapEventHandler handler) : handler_(handler) {}

WatcherDispatcher::~WatcherDispatcher() = default;

Dispatcher::Type WatcherDispatcher::GetType() const { return Type::kWatcher; }

void WatcherDispatcher::NotifyHandleState(Dispatcher* dispatcher,
                                          const QuibHandleSignalsState& state) {
  base::AutoLock lock(lock_);
  auto it = watched_handles_.find(dispatcher);
  if (it == watched_handles_.end()) return;
  Watch* watch = it->second.get();
  // Passing armed_ lets a callback be queued only while armed, and the first ready watch disarms
  // the trap, so one arming yields at most one event.
  if (watch->NotifyState(state, armed_)) {
    ready_watches_.insert(watch);
    armed_ = false;
  } else {
    // A watch that is no longer ready leaves the set that Arm reports from.
    ready_watches_.erase(watch);
  }
}

void WatcherDispatcher::NotifyHandleClosed(Dispatcher* dispatcher) {
  base::RefPtr<Watch> watch;
  {
    base::AutoLock lock(lock_);
    auto it = watched_handles_.find(dispatcher);
    if (it == watched_handles_.end()) return;
    watch = it->second;
    ForgetWatchNoLock(watch.get());
  }
  // Cancel runs after lock_ is released; the local reference keeps the watch alive once the maps
  // have dropped theirs.
  watch->Cancel();
}

void WatcherDispatcher::InvokeWatchCallback(uint64_t context, QuibResult result,
                                            const QuibHandleSignalsState& state,
                                            QuibTrapEventFlags flags) {
  {
    base::AutoLock lock(lock_);
    if (closed_ && result != QUIB_RESULT_CANCELLED) return;
  }
  QuibTrapEvent event = {};
  event.struct_size = kTrapEventSize;
  event.flags = flags;
  event.trigger_context = context;
  event.result = result;
  event.signals_state = state;
  // With a null handler the event is dropped.
  if (handler_ != nullptr) handler_(&event);
}

QuibResult WatcherDispatcher::Close() {
  std::vector<base::RefPtr<Watch>> watches;
  {
    base::AutoLock lock(lock_);
    // A second Close fails.
    if (closed_) return QUIB_RESULT_INVALID_ARGUMENT;
    closed_ = true;
    armed_ = false;
    for (auto& [context, watch] : watches_) watches.push_back(std::move(watch));
    watches_.clear();
    watched_handles_.clear();
    ready_watches_.clear();
    last_watch_to_block_arming_ = nullptr;
  }
  // RemoveWatcherRef runs outside lock_, because the dispatcher's signal lock ranks before lock_.
  for (const base::RefPtr<Watch>& watch : watches) {
    watch->dispatcher()->RemoveWatcherRef(this, watch->context());
    watch->Cancel();
  }
  return QUIB_RESULT_OK;
}

QuibResult WatcherDispatcher::WatchDispatcher(base::RefPtr<Dispatcher> dispatcher,
                                              QuibHandleSignals signals,
                                              QuibTriggerCondition condition, uint64_t context) {
  // The raw pointer is taken before the reference is moved into the Watch.
  Dispatcher* const target = dispatcher.get();
  base::RefPtr<Watch> watch;
  {
    base::AutoLock lock(lock_);
    if (closed_) return QUIB_RESULT_INVALID_ARGUMENT;
    // One trigger per context and one per handle; both duplicates are rejected.
    if (watches_.count(context) != 0) return QUIB_RESULT_ALREADY_EXISTS;
    if (watched_handles_.count(target) != 0) return QUIB_RESULT_ALREADY_EXISTS;
    watch = base::MakeRefCounted<Watch>(base::RefPtr<WatcherDispatcher>(this),
                                        std::move(dispatcher), context, signals, condition);
    // The watch is registered before AddWatcherRef, so a state report that arrives during that
    // call finds it in watched_handles_.
    watches_[context] = watch;
    watched_handles_[target] = watch;
  }

  const QuibResult result = target->AddWatcherRef(this, context);
  if (result != QUIB_RESULT_OK) {
    base::AutoLock lock(lock_);
    // ForgetWatchNoLock removes only the entries that still point to this watch.
    ForgetWatchNoLock(watch.get());
    return result;
  }

  bool closed;
  {
    base::AutoLock lock(lock_);
    closed = closed_;
  }
  // The trap closed while the dispatcher registered it.
  if (closed) target->RemoveWatcherRef(this, context);
  return QUIB_RESULT_OK;
}

QuibResult WatcherDispatcher::CancelWatch(uint64_t context) {
  base::RefPtr<Watch> watch;
  {
    base::AutoLock lock(lock_);
    if (closed_) return QUIB_RESULT_INVALID_ARGUMENT;
    auto it = watches_.find(context);
    if (it == watches_.end()) return QUIB_RESULT_NOT_FOUND;
    // Taking the watch out under the lock makes a repeated CancelWatch with the same context
    // return NOT_FOUND.
    watch = std::move(it->second);
    watches_.erase(it);
  }
  watch->Cancel();
  watch->dispatcher()->RemoveWatcherRef(this, context);

  base::AutoLock lock(lock_);
  // The watches_ entry is already gone; this clears the handle and ready entries, skipping any
  // newer watch for the same handle.
  ForgetWatchNoLock(watch.get());
  return QUIB_RESULT_OK;
}

QuibResult WatcherDispatcher::Arm(uint32_t* num_blocking_events, QuibTrapEvent* blocking_events) {
  base::AutoLock lock(lock_);
  if ((num_blocking_events != nullptr && blocking_events == nullptr) || closed_) {
    return QUIB_RESULT_INVALID_ARGUMENT;
  }
  // A trap with no triggers cannot be armed.
  if (watches_.empty()) return QUIB_RESULT_NOT_FOUND;
  if (ready_watches_.empty()) {
    armed_ = true;
    return QUIB_RESULT_OK;
  }
  // Ready watches exist but the caller asked for no details.
  if (num_blocking_events == nullptr) return QUIB_RESULT_FAILED_PRECONDITION;

  // For example, with room for 2 and 5 ready watches, 2 events are written and
  // *num_blocking_events becomes 2; with room for 0, nothing is written and the call still fails.
  const uint32_t count =
      static_cast<uint32_t>(std::min<size_t>(*num_blocking_events, ready_watches_.size()));
  *num_blocking_events = count;

  // Start just after the watch reported last, so that repeated attempts
  // report every ready trigger in turn.
  auto next = ready_watches_.begin();
  if (last_watch_to_block_arming_) {
    auto last = ready_watches_.find(last_watch_to_block_arming_.get());
    // If the last reported watch is gone or was the final element, the walk starts at the
    // beginning; with ready {A,B,C} and last B, it starts at C and then wraps to A.
    if (last != ready_watches_.end() && std::next(last) != ready_watches_.end()) {
      next = std::next(last);
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    QuibTrapEvent& event = blocking_events[i];
    // An undersized entry fails the call, but earlier entries and the count stay written.
    if (event.struct_size < kTrapEventSize) return QUIB_RESULT_INVALID_ARGUMENT;
    Watch* watch = *next;
    event.struct_size = kTrapEventSize;
    event.flags = QUIB_TRAP_EVENT_FLAG_WITHIN_API_CALL;
    event.trigger_context = watch->context();
    event.result = watch->last_known_result();
    event.signals_state = watch->last_known_signals_state();
    last_watch_to_block_arming_ = base::RefPtr<Watch>(watch);
    // Since count never exceeds the set's size, no watch is reported twice in one call.
    if (++next == ready_watches_.end()) next = ready_watches_.begin();
  }
  return QUIB_RESULT_FAILED_PRECONDITION;
}

void WatcherDispatcher::ForgetWatchNoLock(Watch* watch) {
  auto by_context = watches_.find(watch->context());
  // The pointer check keeps a newer watch that reuses this context or handle.
  if (by_context != watches_.end() && by_context->second.get() == watch) {
    watches_.erase(by_context);
  }
  auto by_handle = watched_handles_.find(watch->dispatcher());
  if (by_handle != watched_handles_.end() && by_handle->second.get() == watch) {
    watched_handles_.erase(by_handle);
  }
  ready_watches_.erase(watch);
  if (last_watch_to_block_arming_.get() == watch) last_watch_to_block_arming_ = nullptr;
}

}  // namespace quib
