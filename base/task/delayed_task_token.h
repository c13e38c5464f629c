// A handle that cancels one posted delayed task.
//
// `SequencedTaskRunner::PostCancelableDelayedTask` returns one. While the
// handle lives and was not cancelled the task runs as usual; destroying or
// cancelling it turns the task into a no-op that queues may drop early. The
// handle reports itself invalid once its task ran. Use it on the runner's
// sequence.
//
//   DelayedTaskToken timeout = runner->PostCancelableDelayedTask(
//       FROM_HERE, BindOnce(&Request::OnTimeout, this), Duration::FromSeconds(5));
//   ...
//   timeout.Cancel();

#ifndef BASE_TASK_DELAYED_TASK_TOKEN_H_
#define BASE_TASK_DELAYED_TASK_TOKEN_H_

#include <memory>

#include "base/functional/callback.h"
#include "base/memory/weak_handle.h"

namespace base {

namespace internal {

// The object a token owns; the posted task reaches it through a weak handle.
class DelayedTaskCancellation {
 public:
  DelayedTaskCancellation() = default;
  DelayedTaskCancellation(const DelayedTaskCancellation&) = delete;
  DelayedTaskCancellation& operator=(const DelayedTaskCancellation&) = delete;
  ~DelayedTaskCancellation() = default;

  // `task` wrapped so that it runs only while this object lives and was not
  // cancelled; running it invalidates this object first.
  OnceClosure Wrap(OnceClosure task);

  // Whether the handle given to the wrapped task is still valid.
  bool IsValid() const { return task_ref_.IsValid(); }
  void Cancel() { weak_factory_.InvalidateWeakHandles(); }

 private:
  void RunTask(OnceClosure task);

  // Invalidation gives the factory a fresh flag; this keeps the one the
  // task's handle shares.
  WeakRef task_ref_;
  WeakHandleFactory<DelayedTaskCancellation> weak_factory_{this};
};

}  // namespace internal

class DelayedTaskToken {
 public:
  // Empty: invalid, and cancelling it does nothing.
  DelayedTaskToken() = default;
  explicit DelayedTaskToken(std::unique_ptr<internal::DelayedTaskCancellation> cancellation)
      : cancellation_(std::move(cancellation)) {}

  DelayedTaskToken(DelayedTaskToken&&) noexcept = default;
  // Assigning over a token cancels its task.
  DelayedTaskToken& operator=(DelayedTaskToken&&) noexcept = default;
  // Cancels the task.
  ~DelayedTaskToken() = default;

  // True while the task may still run: it was accepted, has not run and was
  // not cancelled.
  bool IsValid() const { return cancellation_ != nullptr && cancellation_->IsValid(); }
  void Cancel() {
    if (cancellation_ != nullptr) cancellation_->Cancel();
  }

 private:
  std::unique_ptr<internal::DelayedTaskCancellation> cancellation_;
};

}  // namespace base

#endif  // BASE_TASK_DELAYED_TASK_TOKEN_H_
