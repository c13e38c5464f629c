/*
 * Runs the thread of one pool worker. Start creates the platform thread and keeps a self reference
 * while it runs; ThreadMain picks an entry function by the delegate's label, and each of them runs
 * RunWorker. RunWorker sleeps until its first wake-up, then loops: it fetches a source from the
 * delegate, runs one task through the tracker, hands the source back, and sleeps on the wake-up
 * event whenever no work came. WakeUp, Cleanup and JoinForTesting all signal that event; the last
 * two also set the flags MustLeaveLoop reads.
 */
#include "base/task/thread_pool/worker_thread.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/functional/scoped_callback_runner.h"
#include "base/threading/hang_monitor.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// The hang monitor's kind of a pool thread.
constexpr ThreadType kHangMonitorPoolThreadKind = static_cast<ThreadType>(2);
// Ten seconds; when pool hang monitoring is on, each turn of the loop gets this deadline.
constexpr Duration kHangDeadline = Duration::FromMicroseconds(10000000);

const TraceCategory* BaseCategory() {
  // Looked up once, since a function-local static is initialised thread-safely on first use.
  static const TraceCategory* const category = GetTraceCategory("base");
  return category;
}

void EmitWorkerEvent(char phase, const char* name) {
  const TraceCategory* const category = BaseCategory();
  if (category->state() == 0) return;
  // Instant events are marked as scoped to the emitting thread; begin and end events carry no
  // flags.
  const uint32_t flags = phase == TraceLog::kPhaseInstant ? TraceLog::kFlagScopeThread : 0;
  TraceLog::AddTraceEvent(phase, category, name, nullptr, 0, 0, PlatformThread::CurrentId(),
                          MonotonicTime::Now(), nullptr, flags);
}

void BeginActiveSlice() { EmitWorkerEvent(TraceLog::kPhaseBegin, "WorkerThread active"); }
void EndActiveSlice() { EmitWorkerEvent(TraceLog::kPhaseEnd, "WorkerThread active"); }

}  // namespace

// A worker created after shutdown began starts at kNormal instead of its configured type, the same
// choice UpdateThreadType makes.
WorkerThread::WorkerThread(ThreadType thread_type, std::unique_ptr<Delegate> delegate,
                           TrackedRef<TaskTracker> task_tracker)
    : wake_up_event_(WaitableEvent::ResetPolicy::kAutomatic,
                     WaitableEvent::InitialState::kNotSignaled),
      delegate_(std::move(delegate)),
      task_tracker_(std::move(task_tracker)),
      thread_type_(thread_type),
      current_thread_type_(task_tracker_->ShutdownBegun() ? ThreadType::kNormal : thread_type) {
  CHECK(delegate_ != nullptr);
  // A worker waiting for work is idle, not blocked.
  wake_up_event_.MarkIdleOnlyWait();
}

WorkerThread::~WorkerThread() = default;

bool WorkerThread::Start(RefPtr<TaskRunner> service_task_runner, WorkerThreadObserver* observer) {
  service_task_runner.reset();
  LockScope lock(lock_);
  // A cleaned-up or joined worker gets no thread; false then tells the caller that none runs.
  if (should_exit_.load() || join_called_.load()) return false;
  CHECK(!thread_handle_.IsValid());
  observer_ = observer;
  // Set before the thread exists, so the new thread always finds it; RunWorker drops it as its
  // last use of the worker.
  self_ = this;
  HANDLE handle = nullptr;
  if (!PlatformThread::Create(0, this, &handle, current_thread_type_)) {
    // No thread exists to drop the self reference, so it is released here.
    self_.reset();
    return false;
  }
  thread_handle_.Set(handle);
  return true;
}

void WorkerThread::WakeUp() { SignalWakeUp(); }

void WorkerThread::Cleanup() {
  should_exit_.store(true);
  SignalWakeUp();
}

void WorkerThread::SignalWakeUp() {
  wake_up_pending_.store(true, std::memory_order_release);
  wake_up_event_.Signal();
}

void WorkerThread::JoinForTesting() {
  // Set before the signal, so the woken loop sees it in MustLeaveLoop.
  join_called_.store(true);
  SignalWakeUp();
  HANDLE handle;
  {
    LockScope lock(lock_);
    // Taking the handle under the lock lets only one caller join; later calls find it null and
    // return.
    handle = thread_handle_.Take();
  }
  if (handle != nullptr) PlatformThread::Join(handle);
}

void WorkerThread::UpdateThreadType() {
  const ThreadType desired = task_tracker_->ShutdownBegun() ? ThreadType::kNormal : thread_type_;
  // Comparing first means the platform call happens only on a change, not on every turn of the
  // loop.
  if (desired == current_thread_type_) return;
  PlatformThread::SetCurrentThreadType(desired);
  current_thread_type_ = desired;
}

void WorkerThread::MarkIdleStart() {
  LockScope lock(lock_);
  last_used_time_ = MonotonicTime::Now();
}

void WorkerThread::MarkIdleEnd() {
  LockScope lock(lock_);
  // A null time means the worker is not in an unused period.
  last_used_time_ = MonotonicTime();
}

MonotonicTime WorkerThread::GetLastUsedTime() {
  LockScope lock(lock_);
  return last_used_time_;
}

bool WorkerThread::ShouldExit() const { return should_exit_.load(); }

bool WorkerThread::MustLeaveLoop() {
  return should_exit_.load() || join_called_.load() || task_tracker_->ShutdownFinished();
}

void WorkerThread::ThreadMain() {
  // Uses the configured type, not the current one, so a worker moved to kNormal at shutdown keeps
  // its background entry function.
  const bool background = thread_type_ == ThreadType::kIdleBackground;
  switch (delegate_->ThreadLabelOf()) {
    case 0:
      return background ? RunBackgroundPooledWorker() : RunPooledWorker();
    case 1:
      return background ? RunBackgroundSharedWorker() : RunSharedWorker();
    case 2:
      return background ? RunBackgroundDedicatedWorker() : RunDedicatedWorker();
    case 3:
      return background ? RunBackgroundSharedComWorker() : RunSharedComWorker();
    case 4:
      return background ? RunBackgroundDedicatedComWorker() : RunDedicatedComWorker();
  }
  // An unknown label ends the thread; the self reference still goes.
  RefPtr<WorkerThread> self = std::move(self_);
}

// The empty asm keeps the compiler from folding the entry functions into
// one.
[[gnu::noinline]] void WorkerThread::RunPooledWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunBackgroundPooledWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunSharedWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunBackgroundSharedWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunDedicatedWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunBackgroundDedicatedWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunSharedComWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunBackgroundSharedComWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunDedicatedComWorker() {
  RunWorker();
  asm volatile("");
}

[[gnu::noinline]] void WorkerThread::RunBackgroundDedicatedComWorker() {
  RunWorker();
  asm volatile("");
}

void WorkerThread::RunWorker() {
  EmitWorkerEvent(TraceLog::kPhaseInstant, "WorkerThread born");
  BeginActiveSlice();

  if (observer_ != nullptr) observer_->OnWorkerThreadMainEntry();
  delegate_->OnMainEntry(this);

  // Lives on the stack: the worker may be gone when it runs.
  ScopedCallbackRunner hang_unregistration;
  // Registered only when monitoring is on, and for an idle-background worker only once shutdown
  // has begun.
  const bool hang_monitored = HangMonitor::IsPoolMonitoringEnabled();
  if (hang_monitored &&
      (task_tracker_->ShutdownBegun() || thread_type_ != ThreadType::kIdleBackground)) {
    hang_unregistration = HangMonitor::RegisterThread(kHangMonitorPoolThreadKind);
  }

  // A new worker sleeps until it is woken.
  EndActiveSlice();
  delegate_->WaitForWork(&wake_up_event_);
  BeginActiveSlice();

  while (!MustLeaveLoop()) {
    std::optional<HangDeadlineScope> deadline;
    // A fresh deadline each turn covers one fetch and one task run.
    if (hang_monitored) deadline.emplace(kHangDeadline);

    UpdateThreadType();
    AdmittedSource source = delegate_->FetchWork(this);
    if (source) {
      // The source passes to the tracker for one task and then back to the delegate, which decides
      // whether it is queued again.
      delegate_->DidProcessTask(task_tracker_->RunNextFromSource(std::move(source)));
      // A wake-up sent while the task ran is stale now. Only a wake-up can
      // have signalled the event, so without one there is nothing to reset
      // (a reset is a system call per task otherwise).
      if (wake_up_pending_.exchange(false, std::memory_order_acq_rel)) wake_up_event_.Reset();
      continue;
    }
    // Checked again before sleeping, so a flag set during the fetch does not cost a whole wait.
    if (MustLeaveLoop()) break;
    EndActiveSlice();
    // Ended before the wait, so time spent sleeping counts against no deadline.
    deadline.reset();
    delegate_->WaitForWork(&wake_up_event_);
    // The wait consumed the signal. A wake-up racing with this store leaves
    // the event signalled, which costs one empty turn of the loop later.
    wake_up_pending_.store(false, std::memory_order_relaxed);
    BeginActiveSlice();
  }

  delegate_->OnMainExit(this);
  if (observer_ != nullptr) observer_->OnWorkerThreadMainExit();
  // May destroy this worker: touch no member afterwards.
  RefPtr<WorkerThread> self = std::move(self_);
  self.reset();
  // These are free functions that touch no member, so they may still run after the worker is gone.
  EndActiveSlice();
  EmitWorkerEvent(TraceLog::kPhaseInstant, "WorkerThread dead");
}

}  // namespace base
