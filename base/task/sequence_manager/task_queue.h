// The handle through which code owns a task queue of a sequence manager.
//
// `SequenceManager::MakeTaskQueue` returns one. Its runner posts to the
// queue from any thread. RetireTaskQueue() closes the queue at once; the
// last reference closes it gracefully instead: the queue keeps running its
// tasks and is deleted once it ran empty. Both touch the manager, so drop
// the last reference on the manager's thread. A handle may outlive its
// manager; its queue is then already closed and its posts are refused.

#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

#include <memory>

#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_handle.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/bound_thread_record.h"
#include "base/task/sequence_manager/task_queue_name.h"
#include "base/task/task_runner.h"

namespace base::sequence_manager {

class TaskQueueImpl;

namespace internal {
class SequenceManagerImpl;
}  // namespace internal

class TaskQueue : public AtomicRefCounted<TaskQueue> {
 public:
  // Takes `impl` (null gives a handle whose runner discards every post).
  TaskQueue(std::unique_ptr<TaskQueueImpl> impl, TaskQueueName name,
            internal::SequenceManagerImpl* sequence_manager);
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Closes the queue now: later posts are refused and pending tasks are
  // destroyed. On the manager's thread.
  virtual void RetireTaskQueue();
  // The text of the queue's name.
  virtual const char* GetName() const;

  const RefPtr<SingleThreadTaskRunner>& task_runner() const { return task_runner_; }
  // The queue while the handle still owns it; for the manager's thread.
  TaskQueueImpl* GetTaskQueueImplForTesting() const;

 protected:
  friend class AtomicRefCounted<TaskQueue>;
  // Closes the queue gracefully.
  virtual ~TaskQueue();

 private:
  void RetireTaskQueueGracefully();

  mutable Lock impl_lock_;
  std::unique_ptr<TaskQueueImpl> impl_;
  const WeakHandle<internal::SequenceManagerImpl> sequence_manager_weak_;
  const GuardedPtr<internal::SequenceManagerImpl> sequence_manager_;
  const RefPtr<BoundThreadRecord> associated_thread_;
  const RefPtr<SingleThreadTaskRunner> task_runner_;
  const TaskQueueName name_;
  WeakHandleFactory<TaskQueue> weak_factory_{this};
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
