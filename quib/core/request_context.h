// The context every IPC entry, and every node-message handler on the I/O
// thread, opens on its stack. Trap notifications raised while it is open are
// queued on the thread's outermost context and delivered when that context
// ends, so that embedder handlers never run under a dispatcher's or the
// handle table's lock.
//
//   QuibResult QuibClose(QuibHandle handle) {
//     RequestContext request_context;
//     return core->Close(handle);
//   }  // Cancellations the close raised run here.

#ifndef QUIB_CORE_REQUEST_CONTEXT_H_
#define QUIB_CORE_REQUEST_CONTEXT_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "quib/core/inline_vector.h"
#include "quib/core/system_types.h"
#include "quib/core/watch.h"

namespace quib {

class RequestContext {
 public:
  // Who opened the context: an embedder's call, or the IPC system itself
  // reacting to another node. Handlers learn it through the trap event's
  // within-API-call flag.
  enum class Source : uint32_t { kLocalApi = 0, kSystem = 1 };

  // How many finalizers of each kind fit without a heap allocation.
  static constexpr size_t kInlineFinalizers = 8;

  // Becomes the thread's current context unless one is open already.
  explicit RequestContext(Source source = Source::kLocalApi);
  // The thread's current context runs the queued finalizers: every
  // cancellation first, then every notification, each in the order queued.
  ~RequestContext();

  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // The calling thread's current context, null when none is open.
  static RequestContext* current();

  // Queues a trap event with `result` and `state` for `watch`.
  void AddWatchNotifyFinalizer(base::RefPtr<Watch> watch, QuibResult result,
                               const QuibHandleSignalsState& state);
  // Queues the last event, with `QUIB_RESULT_CANCELLED`, for `watch`.
  void AddWatchCancelFinalizer(base::RefPtr<Watch> watch);

  Source source() const { return source_; }
  bool IsCurrent() const { return current() == this; }

 private:
  struct WatchNotifyFinalizer {
    base::RefPtr<Watch> watch;
    QuibResult result = QUIB_RESULT_OK;
    QuibHandleSignalsState state = {0, 0};
  };

  QuibTrapEventFlags EventFlags() const;

  const Source source_;
  InlineVector<WatchNotifyFinalizer, kInlineFinalizers> watch_notify_finalizers_;
  InlineVector<base::RefPtr<Watch>, kInlineFinalizers> watch_cancel_finalizers_;
};

}  // namespace quib

#endif  // QUIB_CORE_REQUEST_CONTEXT_H_
