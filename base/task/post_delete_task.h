// Deleting an object on the sequence that owns it.

#ifndef BASE_TASK_POST_DELETE_TASK_H_
#define BASE_TASK_POST_DELETE_TASK_H_

#include "base/functional/bound_pointer_call.h"
#include "base/location/code_location.h"
#include "base/task/task_runner.h"

namespace base {

// Posts deleter(object) to `task_runner` as a non-nestable task without
// delay; returns the post's result. When the post is refused the task is
// destroyed unrun and `object` is not deleted.
bool PostDeleteTask(SequencedTaskRunner* task_runner, const CodeLocation& from_here,
                    PointerFunction deleter, void* object);

}  // namespace base

#endif  // BASE_TASK_POST_DELETE_TASK_H_
