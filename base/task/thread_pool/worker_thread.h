// One thread of a thread group: it asks its delegate for work, runs one task
// of the source it got through the `TaskTracker`, reports back, and sleeps
// on its wake-up event while there is nothing to do.

#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_H_

#include <atomic>
#include <memory>

#include "base/memory/guarded_ptr.h"
#include "base/memory/ref_counted.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/tracked_ref.h"
#include "base/task/thread_pool/work_source.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/owned_handle.h"

namespace base {

// Told, on the worker's thread, when a worker's loop starts and ends.
class WorkerThreadObserver {
 public:
  virtual ~WorkerThreadObserver() = default;
  virtual void OnWorkerThreadMainEntry() = 0;
  virtual void OnWorkerThreadMainExit() = 0;
};

class WorkerThread : public AtomicRefCounted<WorkerThread>, public PlatformThreadDelegate {
 public:
  // What the worker asks of its group. Every method runs on the worker's
  // thread.
  class Delegate {
   public:
    virtual ~Delegate() = default;

    // Which entry function the thread runs, 0 to 4; another value ends the
    // thread at once.
    virtual int ThreadLabelOf() const = 0;
    virtual void OnMainEntry(WorkerThread* worker) = 0;
    // The source to run one task of, or an empty one when there is none.
    virtual AdmittedSource FetchWork(WorkerThread* worker) = 0;
    // Takes the source back after the run; empty when it need not be queued
    // again.
    virtual void DidProcessTask(AdmittedSource source) = 0;
    virtual Duration IdleTimeout() const = 0;
    // Sleeps until `wake_up_event` is signalled or the idle time ran out.
    virtual void WaitForWork(WaitableEvent* wake_up_event) = 0;
    virtual void OnMainExit(WorkerThread* worker) = 0;
  };

  // A worker that is not started yet. `task_tracker` counts this worker
  // among the tracker's holders until it is destroyed.
  WorkerThread(ThreadType thread_type, std::unique_ptr<Delegate> delegate,
               TrackedRef<TaskTracker> task_tracker);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Creates the thread unless the worker was cleaned up or joined. False
  // when no thread runs. `service_task_runner` is only released.
  bool Start(RefPtr<TaskRunner> service_task_runner, WorkerThreadObserver* observer);
  void WakeUp();
  // Makes the thread leave its loop at its next chance; it ends on its own.
  void Cleanup();
  // Makes the thread leave its loop and waits for it to end.
  void JoinForTesting();

  // Applies `kNormal` to the calling (worker) thread once shutdown has
  // begun, else the configured type, when that differs from the current one.
  void UpdateThreadType();

  // The start and the end of an unused period, kept in the last-used time
  // (null outside one).
  void MarkIdleStart();
  void MarkIdleEnd();
  MonotonicTime GetLastUsedTime();

  bool ShouldExit() const;
  Delegate* delegate() const { return delegate_.get(); }
  ThreadType thread_type() const { return thread_type_; }
  TaskTracker* task_tracker() const { return task_tracker_.get(); }

 private:
  friend class AtomicRefCounted<WorkerThread>;
  ~WorkerThread() override;

  void ThreadMain() override;
  void SignalWakeUp();
  // One entry function per kind of worker, so that a crash stack shows the
  // kind.
  void RunPooledWorker();
  void RunBackgroundPooledWorker();
  void RunSharedWorker();
  void RunBackgroundSharedWorker();
  void RunDedicatedWorker();
  void RunBackgroundDedicatedWorker();
  void RunSharedComWorker();
  void RunBackgroundSharedComWorker();
  void RunDedicatedComWorker();
  void RunBackgroundDedicatedComWorker();
  void RunWorker();

  // Whether the loop must end: cleaned up, joined or shutdown complete.
  bool MustLeaveLoop();

  // Held while the thread runs, so that a cleaned-up worker outlives its
  // group's reference.
  RefPtr<WorkerThread> self_;
  Lock lock_;
  OwnedHandle thread_handle_;
  MonotonicTime last_used_time_;
  WaitableEvent wake_up_event_;
  // Set before each signal of `wake_up_event_`; lets the loop skip resetting
  // an event that nobody signalled.
  std::atomic<bool> wake_up_pending_{false};
  std::atomic<bool> should_exit_{false};
  const std::unique_ptr<Delegate> delegate_;
  const TrackedRef<TaskTracker> task_tracker_;
  GuardedPtr<WorkerThreadObserver> observer_;
  const ThreadType thread_type_;
  // Only the worker's thread changes it once the thread runs.
  ThreadType current_thread_type_;
  std::atomic<bool> join_called_{false};
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
