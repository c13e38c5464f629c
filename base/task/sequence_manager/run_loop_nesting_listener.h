// Told when a nested run loop starts and ends on a thread.

#ifndef BASE_TASK_SEQUENCE_MANAGER_RUN_LOOP_NESTING_LISTENER_H_
#define BASE_TASK_SEQUENCE_MANAGER_RUN_LOOP_NESTING_LISTENER_H_

namespace base {

class RunLoopNestingListener {
 public:
  // A run loop started inside a running one.
  virtual void NestedLoopBegins() = 0;
  // That nested run loop returned.
  virtual void NestedLoopEnds() = 0;

 protected:
  virtual ~RunLoopNestingListener() = default;
};

}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_RUN_LOOP_NESTING_LISTENER_H_
