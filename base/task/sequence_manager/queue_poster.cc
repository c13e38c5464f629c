/*
 * Builds task post requests and gates them into a queue. A request carries its time as either a
 * delay or a run time, tagged by time_kind. QueuePoster::PostTask forwards a request to the queue
 * only while the operations controller admits an operation, and ShutdownAndForgetQueue closes that
 * gate before dropping the queue pointer.
 */
#include "base/task/sequence_manager/queue_poster.h"

#include <utility>

#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

TaskPostRequest::TaskPostRequest() = default;
TaskPostRequest::TaskPostRequest(TaskPostRequest&& other) noexcept = default;
TaskPostRequest& TaskPostRequest::operator=(TaskPostRequest&& other) noexcept = default;
TaskPostRequest::~TaskPostRequest() = default;

TaskPostRequest TaskPostRequest::WithDelay(OnceClosure callback, const CodeLocation& posted_from,
                                           bool nestable, uint8_t task_type, Duration delay,
                                           RefPtr<SingleThreadTaskRunner> task_runner) {
  TaskPostRequest request;
  request.callback = std::move(callback);
  request.posted_from = posted_from;
  request.nestable = nestable;
  request.task_type = task_type;
  // Only delay is set; run_time keeps its default, so is_delayed() reads delay alone.
  request.time_kind = TimeKind::kDelay;
  request.delay = delay;
  request.delay_policy = DelayMode::kLateLeeway;
  request.task_runner = std::move(task_runner);
  return request;
}

TaskPostRequest TaskPostRequest::WithRunTime(OnceClosure callback, const CodeLocation& posted_from,
                                             bool nestable, uint8_t task_type,
                                             MonotonicTime run_time, DelayMode delay_policy,
                                             RefPtr<SingleThreadTaskRunner> task_runner) {
  TaskPostRequest request;
  request.callback = std::move(callback);
  request.posted_from = posted_from;
  request.nestable = nestable;
  request.task_type = task_type;
  // Only run_time is set; delay keeps its default, and the caller's delay policy replaces the
  // kLateLeeway default.
  request.time_kind = TimeKind::kRunTime;
  request.run_time = run_time;
  request.delay_policy = delay_policy;
  request.task_runner = std::move(task_runner);
  return request;
}

QueuePoster::QueuePoster(TaskQueueImpl* queue) : queue_(queue) {}

QueuePoster::~QueuePoster() = default;

bool QueuePoster::PostTask(TaskPostRequest request) {
  // The pass is held until this method returns, so the queue stays valid across the forwarding
  // call below while shutdown drains.
  OperationPass pass = operations_controller_.TryEnterOperation();
  // A refused request dies here, on the posting thread, with its callback.
  if (!pass) return false;
  queue_->PostTask(std::move(request));
  return true;
}

void QueuePoster::StartAcceptingPosts() { operations_controller_.OpenForOperations(); }

void QueuePoster::ShutdownAndForgetQueue() {
  operations_controller_.ShutdownAndDrain();
  // Cleared only after the drain, so no admitted post can read a null queue.
  queue_ = nullptr;
}

}  // namespace base::sequence_manager
