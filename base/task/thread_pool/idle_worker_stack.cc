/*
 * Keeps idle workers in a vector whose back is the top, and drives each worker's unused-time
 * bookkeeping from its place: a worker starts ageing when another is pushed over it and stops when
 * it becomes the top again through Pop or Remove.
 */
#include "base/task/thread_pool/idle_worker_stack.h"

#include <algorithm>

#include "base/check.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base {

IdleWorkerStack::IdleWorkerStack() = default;

IdleWorkerStack::~IdleWorkerStack() = default;

void IdleWorkerStack::Push(WorkerThread* worker) {
  CHECK(!Contains(worker));
  if (!stack_.empty()) stack_.back()->MarkIdleStart();
  stack_.push_back(worker);
}

WorkerThread* IdleWorkerStack::Pop() {
  if (stack_.empty()) return nullptr;
  WorkerThread* const top = stack_.back();
  stack_.pop_back();
  if (!stack_.empty()) stack_.back()->MarkIdleEnd();
  return top;
}

WorkerThread* IdleWorkerStack::Peek() const { return stack_.empty() ? nullptr : stack_.back(); }

bool IdleWorkerStack::Contains(const WorkerThread* worker) const {
  return std::find(stack_.begin(), stack_.end(), worker) != stack_.end();
}

void IdleWorkerStack::Remove(const WorkerThread* worker) {
  const auto it = std::find(stack_.begin(), stack_.end(), worker);
  CHECK(it != stack_.end());
  // Only removing the top uncovers another worker; removing one from below leaves the top as it
  // was.
  const bool was_top = it + 1 == stack_.end();
  stack_.erase(it);
  // A worker that becomes the top stops ageing, as after a pop.
  if (was_top && !stack_.empty()) stack_.back()->MarkIdleEnd();
}

}  // namespace base
