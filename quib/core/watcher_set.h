// The traps that watch one dispatcher, kept inside that dispatcher and
// guarded by its signal lock. It reports each new signals state, and the
// dispatcher's closing, to every trap that watches.

#ifndef QUIB_CORE_WATCHER_SET_H_
#define QUIB_CORE_WATCHER_SET_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "base/memory/ref_ptr.h"
#include "quib/core/system_types.h"

namespace quib {

class Dispatcher;
class WatcherDispatcher;

class WatcherSet {
 public:
  explicit WatcherSet(Dispatcher* owner);
  ~WatcherSet();

  WatcherSet(const WatcherSet&) = delete;
  WatcherSet& operator=(const WatcherSet&) = delete;

  // Reports `state` to every trap unless it equals the last one reported.
  void NotifyState(const QuibHandleSignalsState& state);
  // Tells every trap the owner closed (or left); the set is empty
  // afterwards.
  void NotifyClosed();
  // Registers `context` of `watcher` and reports `state` at once, so the new
  // trigger learns its first result. QUIB_RESULT_ALREADY_EXISTS when the
  // context is registered already.
  QuibResult Add(WatcherDispatcher* watcher, uint64_t context, const QuibHandleSignalsState& state);
  // QUIB_RESULT_NOT_FOUND when the watcher or the context is unknown.
  QuibResult Remove(WatcherDispatcher* watcher, uint64_t context);

 private:
  struct Entry {
    base::RefPtr<WatcherDispatcher> watcher;
    std::set<uint64_t> contexts;
  };

  Dispatcher* const owner_;
  std::map<WatcherDispatcher*, Entry> watchers_;
  std::optional<QuibHandleSignalsState> last_known_state_;
};

}  // namespace quib

#endif  // QUIB_CORE_WATCHER_SET_H_
