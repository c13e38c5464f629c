// One trap trigger as the request contexts see it: something that receives
// trap events once the thread's outermost context ends.

#ifndef QUIB_CORE_WATCH_H_
#define QUIB_CORE_WATCH_H_

#include "base/memory/ref_counted.h"
#include "quib/core/system_types.h"

namespace quib {

class Watch : public base::AtomicRefCounted<Watch> {
 public:
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Delivers one event to the trigger's trap handler. Runs with no IPC lock
  // held, inside a fresh request context of its own.
  virtual void InvokeCallback(QuibResult result, const QuibHandleSignalsState& state,
                              QuibTrapEventFlags flags) = 0;

 protected:
  friend class base::AtomicRefCounted<Watch>;
  Watch() = default;
  virtual ~Watch() = default;
};

}  // namespace quib

#endif  // QUIB_CORE_WATCH_H_
