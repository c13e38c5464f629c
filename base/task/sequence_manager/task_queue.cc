/*
 * Implements the owning handle of a task queue. The handle holds the queue implementation under a
 * lock. Retiring moves the implementation out and hands it to the manager, which either
 * unregisters it at once or retires it gracefully. The manager is reached through a weak handle
 * taken at construction. If the manager is gone, the handle skips it, and the implementation dies
 * with its local owner or with the handle.
 */
#include "base/task/sequence_manager/task_queue.h"

#include <utility>

#include "base/task/sequence_manager/discarding_task_runner.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"

namespace base::sequence_manager {

namespace {

// A null queue gets a runner that drops every post. Any other queue gets its own runner with task
// type 0.
RefPtr<SingleThreadTaskRunner> RunnerFor(TaskQueueImpl* impl) {
  if (impl == nullptr) return MakeRefCounted<DiscardingTaskRunner>();
  return impl->MakeTaskRunner(0);
}

}  // namespace

// The manager's weak handle is taken once here, and retiring reads it rather than the raw pointer.
// A manager destroyed first therefore shows up as null. Without a queue, the handle binds a new
// thread record of its own.
TaskQueue::TaskQueue(std::unique_ptr<TaskQueueImpl> impl, TaskQueueName name,
                     internal::SequenceManagerImpl* sequence_manager)
    : impl_(std::move(impl)),
      sequence_manager_weak_(sequence_manager != nullptr ? sequence_manager->GetWeakHandle()
                                                         : nullptr),
      sequence_manager_(sequence_manager),
      associated_thread_(impl_ != nullptr ? impl_->associated_thread()
                                          : BoundThreadRecord::CreateBound()),
      task_runner_(RunnerFor(impl_.get())),
      name_(name) {}

TaskQueue::~TaskQueue() { RetireTaskQueueGracefully(); }

// The queue is taken out under the lock, so GetTaskQueueImplForTesting sees null from then on. The
// manager is called outside the lock.
void TaskQueue::RetireTaskQueue() {
  std::unique_ptr<TaskQueueImpl> impl;
  {
    LockScope lock(impl_lock_);
    impl = std::move(impl_);
  }
  if (impl == nullptr) return;
  if (internal::SequenceManagerImpl* const manager = sequence_manager_weak_.get()) {
    manager->UnregisterTaskQueue(std::move(impl));
  }
  // Without a manager the queue was closed with it and dies here.
}

const char* TaskQueue::GetName() const { return GetQueueNameText(name_); }

TaskQueueImpl* TaskQueue::GetTaskQueueImplForTesting() const {
  LockScope lock(impl_lock_);
  return impl_.get();
}

void TaskQueue::RetireTaskQueueGracefully() {
  std::unique_ptr<TaskQueueImpl> impl;
  {
    LockScope lock(impl_lock_);
    // Nothing is left to do once the queue was retired, or once its manager detached it.
    if (impl_ == nullptr || impl_->IsDetached()) return;
  }
  internal::SequenceManagerImpl* const manager = sequence_manager_weak_.get();
  // With the manager gone, impl_ stays in place and is destroyed with the handle.
  if (manager == nullptr) return;
  impl_->RetireGracefully();
  {
    LockScope lock(impl_lock_);
    impl = std::move(impl_);
  }
  manager->RetireTaskQueueGracefully(std::move(impl));
}

}  // namespace base::sequence_manager
