#include "base/task/delayed_task_token.h"

#include <utility>

#include "base/functional/bind.h"

namespace base {
namespace internal {

OnceClosure DelayedTaskCancellation::Wrap(OnceClosure task) {
  WeakHandle<DelayedTaskCancellation> handle = weak_factory_.GetWeakHandle();
  task_ref_ = handle.ref();
  return BindOnce(&DelayedTaskCancellation::RunTask, std::move(handle), std::move(task));
}

void DelayedTaskCancellation::RunTask(OnceClosure task) {
  // Invalid before the task runs, so that the task itself sees its token
  // as spent.
  weak_factory_.InvalidateWeakHandles();
  std::move(task).Run();
}

}  // namespace internal
}  // namespace base
