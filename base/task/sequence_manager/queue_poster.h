// The gate between a task queue's runners and the queue.
//
// Every runner of a queue posts through the queue's one `QueuePoster`. It
// admits posts only between the queue's start and its unregistration, so a
// post that arrives later is refused (its callback destroyed on the posting
// thread) without touching the queue, and unregistration waits for posts in
// progress on other threads.

#ifndef BASE_TASK_SEQUENCE_MANAGER_QUEUE_POSTER_H_
#define BASE_TASK_SEQUENCE_MANAGER_QUEUE_POSTER_H_

#include <cstdint>

#include "base/functional/callback.h"
#include "base/location/code_location.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/task/delay_mode.h"
#include "base/task/operations_controller.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base::sequence_manager {

class TaskQueueImpl;

// What a runner hands to its queue for one post.
struct TaskPostRequest {
  // Which of the two time fields holds the post's time.
  enum class TimeKind : uint8_t {
    kDelay = 0,
    kRunTime = 1,
  };

  TaskPostRequest();
  TaskPostRequest(TaskPostRequest&& other) noexcept;
  TaskPostRequest& operator=(TaskPostRequest&& other) noexcept;
  TaskPostRequest(const TaskPostRequest&) = delete;
  TaskPostRequest& operator=(const TaskPostRequest&) = delete;
  ~TaskPostRequest();

  // A post `delay` from now; its delay policy is kLateLeeway.
  static TaskPostRequest WithDelay(OnceClosure callback, const CodeLocation& posted_from,
                                   bool nestable, uint8_t task_type, Duration delay,
                                   RefPtr<SingleThreadTaskRunner> task_runner);
  // A post at `run_time` under `delay_policy`.
  static TaskPostRequest WithRunTime(OnceClosure callback, const CodeLocation& posted_from,
                                     bool nestable, uint8_t task_type, MonotonicTime run_time,
                                     DelayMode delay_policy,
                                     RefPtr<SingleThreadTaskRunner> task_runner);

  // Whether the stored delay or run time is not 0.
  bool is_delayed() const {
    return time_kind == TimeKind::kDelay ? !delay.is_zero() : !run_time.is_null();
  }

  OnceClosure callback;
  CodeLocation posted_from;
  bool nestable = true;
  uint8_t task_type = 0;
  TimeKind time_kind = TimeKind::kDelay;
  // Read for kDelay.
  Duration delay;
  // Read for kRunTime.
  MonotonicTime run_time;
  DelayMode delay_policy = DelayMode::kLateLeeway;
  RefPtr<SingleThreadTaskRunner> task_runner;
};

class QueuePoster : public AtomicRefCounted<QueuePoster> {
 public:
  // Refuses posts until StartAcceptingPosts().
  explicit QueuePoster(TaskQueueImpl* queue);
  QueuePoster(const QueuePoster&) = delete;
  QueuePoster& operator=(const QueuePoster&) = delete;

  // Queues `request` when the queue accepts posts; otherwise destroys it and
  // returns false. Any thread.
  bool PostTask(TaskPostRequest request);

  void StartAcceptingPosts();
  // Refuses every later post, waits for posts in progress and forgets the
  // queue.
  void ShutdownAndForgetQueue();

 private:
  friend class AtomicRefCounted<QueuePoster>;
  ~QueuePoster();

  OperationsController operations_controller_;
  // Read only inside an admitted operation; cleared after the last one.
  TaskQueueImpl* queue_;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_QUEUE_POSTER_H_
