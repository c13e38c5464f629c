// One level of running a thread's tasks.
//
// A `RunLoop` runs nothing itself: it asks the thread's `RunLoopDelegate`
// (the thread controller, registered per thread) to run until told to quit,
// keeps the thread's stack of active loops and tells nesting listeners when
// loops nest. `Quit` stops without draining; `QuitWhenIdle` stops once no
// immediate work is left. Both may be called from any thread.
//
//   RunLoop loop;
//   runner->PostTask(FROM_HERE, BindOnce([](RunLoop* l) { l->Quit(); }, &loop));
//   loop.Run(FROM_HERE);

#ifndef BASE_RUN_LOOP_H_
#define BASE_RUN_LOOP_H_

#include <cstdint>
#include <vector>

#include "base/location/code_location.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequence_manager/observer_vector.h"
#include "base/task/sequence_manager/run_loop_nesting_listener.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace base {

class RunLoop;

// The per-thread runner of run loops.
class RunLoopDelegate {
 public:
  RunLoopDelegate();
  RunLoopDelegate(const RunLoopDelegate&) = delete;
  RunLoopDelegate& operator=(const RunLoopDelegate&) = delete;
  // Unregisters itself from its thread when bound.
  virtual ~RunLoopDelegate();

  // Runs the thread's work until Quit(); with `application_tasks_allowed`
  // false only native work runs.
  virtual void Run(bool application_tasks_allowed, Duration timeout) = 0;
  virtual void Quit() = 0;
  // A nested loop that runs application tasks started; make sure it looks
  // for work.
  virtual void ScheduleWorkForNestedLoop() = 0;

  // Whether the innermost active loop asked to quit once idle.
  bool QuitWhenIdleRequested();

 private:
  friend class RunLoop;

  std::vector<RunLoop*> active_run_loops_;
  sequence_manager::internal::ObserverVector<RunLoopNestingListener> nesting_observers_;
  bool bound_ = false;
};

class RunLoop {
 public:
  enum class Type : int32_t {
    kNoNestedTasks = 0,
    // A nested loop of this type runs application tasks.
    kAllowsNestedTasks = 1,
  };

  // Made on a thread with a delegate and a current task runner; traps
  // otherwise.
  explicit RunLoop(Type type = Type::kNoNestedTasks);
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs until quit; returns at once when quit before. Run once only.
  void Run(const CodeLocation& location);
  // Any thread; from another thread it becomes a task on the loop's thread.
  void Quit();
  // Any thread; the loop ends once no immediate work is left.
  void QuitWhenIdle();

  bool running() const { return running_; }

  // Whether the calling thread runs more than one loop.
  static bool IsNested();
  static void AddNestingListener(RunLoopNestingListener* listener);
  static void RemoveNestingListener(RunLoopNestingListener* listener);
  // Makes `delegate` the calling thread's delegate.
  static void SetDelegateForThread(RunLoopDelegate* delegate);
  // The calling thread's delegate, or null.
  static RunLoopDelegate* GetDelegateForThread();

 private:
  friend class RunLoopDelegate;

  bool PrepareRun();
  void FinishRun();
  bool IsInnermost() const;

  RunLoopDelegate* const delegate_;
  const Type type_;
  bool quit_called_ = false;
  bool running_ = false;
  bool quit_when_idle_ = false;
  const RefPtr<SingleThreadTaskRunner> origin_task_runner_;
};

}  // namespace base

#endif  // BASE_RUN_LOOP_H_
