#include "base/task/task_runner.h"

#include <utility>

namespace base {

namespace internal {

void TaskRunnerTraits::Destruct(const TaskRunner* runner) { runner->OnDestruct(); }

}  // namespace internal

bool TaskRunner::PostTask(const CodeLocation& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), Duration());
}

void TaskRunner::OnDestruct() const { delete this; }

}  // namespace base
