/*
 * Deletes an object on its owning sequence by posting a bound call of the deleter on the object,
 * with no delay and no nesting.
 */
#include "base/task/post_delete_task.h"

namespace base {

bool PostDeleteTask(SequencedTaskRunner* task_runner, const CodeLocation& from_here,
                    PointerFunction deleter, void* object) {
  return task_runner->PostNonNestableDelayedTask(from_here, MakeBoundPointerCall(deleter, object),
                                                 Duration());
}

}  // namespace base
