// The traps watching one dispatcher.

#include "quib/core/watcher_set.h"

#include <utility>

#include "quib/core/watcher_dispatcher.h"

namespace quib {

WatcherSet::WatcherSet(Dispatcher* owner) : owner_(owner) {}

WatcherSet::~WatcherSet() = default;

void WatcherSet::NotifyState(const QuibHandleSignalsState& state) {
  // The first state is always passed on; a repeated identical state is not.
  if (last_known_state_.has_value() && *last_known_state_ == state) return;
  last_known_state_ = state;
  // Each trap is told once, however many contexts it has here.
  for (auto& [watcher, entry] : watchers_) watcher->NotifyHandleState(owner_, state);
}

void WatcherSet::NotifyClosed() {
  // Taken out first: the references to the traps end with this set's part.
  std::map<WatcherDispatcher*, Entry> watchers = std::move(watchers_);
  watchers_.clear();
  for (auto& [watcher, entry] : watchers) watcher->NotifyHandleClosed(owner_);
}

QuibResult WatcherSet::Add(WatcherDispatcher* watcher, uint64_t context,
                           const QuibHandleSignalsState& state) {
  // The first registration of a trap creates its entry and takes a reference to it.
  Entry& entry = watchers_[watcher];
  if (!entry.watcher) entry.watcher = base::RefPtr<WatcherDispatcher>(watcher);
  if (!entry.contexts.insert(context).second) return QUIB_RESULT_ALREADY_EXISTS;

  // With no earlier state or an unchanged one, only the new trap needs telling; a changed state is
  // sent to every trap.
  if (!last_known_state_.has_value() || *last_known_state_ == state) {
    last_known_state_ = state;
    watcher->NotifyHandleState(owner_, state);
    return QUIB_RESULT_OK;
  }
  last_known_state_ = state;
  for (auto& [other, other_entry] : watchers_) other->NotifyHandleState(owner_, state);
  return QUIB_RESULT_OK;
}

QuibResult WatcherSet::Remove(WatcherDispatcher* watcher, uint64_t context) {
  auto it = watchers_.find(watcher);
  if (it == watchers_.end()) return QUIB_RESULT_NOT_FOUND;
  if (it->second.contexts.erase(context) == 0) return QUIB_RESULT_NOT_FOUND;
  // A trap's last context drops its entry and the reference.
  if (it->second.contexts.empty()) watchers_.erase(it);
  return QUIB_RESULT_OK;
}

}  // namespace quib
