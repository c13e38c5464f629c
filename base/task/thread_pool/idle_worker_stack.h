// The idle workers of a thread group, most recently idle on top.
//
// Only workers below the top accumulate unused time: pushing a worker starts
// the unused period of the worker it covers, and uncovering a worker ends
// its period. So the top is never reclaimed for age, and a group always
// keeps one idle worker ready.

#ifndef BASE_TASK_THREAD_POOL_IDLE_WORKER_STACK_H_
#define BASE_TASK_THREAD_POOL_IDLE_WORKER_STACK_H_

#include <cstddef>
#include <vector>

namespace base {

class WorkerThread;

class IdleWorkerStack {
 public:
  IdleWorkerStack();
  IdleWorkerStack(const IdleWorkerStack&) = delete;
  IdleWorkerStack& operator=(const IdleWorkerStack&) = delete;
  ~IdleWorkerStack();

  // Marks the current top's unused period as begun, then pushes `worker`,
  // which must not be in the stack.
  void Push(WorkerThread* worker);
  // Removes and returns the top (null when empty), ending the new top's
  // unused period.
  WorkerThread* Pop();
  // The top, or null.
  WorkerThread* Peek() const;
  bool Contains(const WorkerThread* worker) const;
  // Erases `worker`, which must be present.
  void Remove(const WorkerThread* worker);

  size_t Size() const { return stack_.size(); }
  bool IsEmpty() const { return stack_.empty(); }

 private:
  std::vector<WorkerThread*> stack_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_IDLE_WORKER_STACK_H_
