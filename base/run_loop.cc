#include "base/run_loop.h"

#include <cstdint>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread_local_slot.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

ThreadLocalSlot& DelegateSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

RunLoopDelegate* CurrentDelegate() { return static_cast<RunLoopDelegate*>(DelegateSlot().Get()); }

const TraceCategory* FlowCategory() {
  static const TraceCategory* const category = GetTraceCategory("toplevel.flow");
  return category;
}

const TraceCategory* TestCategory() {
  static const TraceCategory* const category = GetTraceCategory("test");
  return category;
}

// An event on the loop's flow, whose id is the loop's address.
void EmitLoopEvent(const TraceCategory* category, char phase, const char* name,
                   const RunLoop* loop) {
  if (category->state() == 0) return;
  TraceLog::AddTraceEvent(phase, category, name, reinterpret_cast<uintptr_t>(loop), 0,
                          PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr);
}

}  // namespace

RunLoopDelegate::RunLoopDelegate() = default;

RunLoopDelegate::~RunLoopDelegate() {
  if (bound_ && CurrentDelegate() == this) DelegateSlot().Set(nullptr);
}

bool RunLoopDelegate::QuitWhenIdleRequested() {
  if (active_run_loops_.empty()) return false;
  RunLoop* const innermost = active_run_loops_.back();
  if (!innermost->quit_when_idle_) return false;
  EmitLoopEvent(FlowCategory(), TraceLog::kPhaseInstant, "RunLoop_ExitedOnIdle", innermost);
  return true;
}

RunLoop::RunLoop(Type type)
    : delegate_(CurrentDelegate()), type_(type), origin_task_runner_(GetCurrentThreadTaskRunner()) {
  CHECK(delegate_ != nullptr);
}

RunLoop::~RunLoop() = default;

void RunLoop::Run(const CodeLocation& /*location*/) {
  EmitLoopEvent(TestCategory(), TraceLog::kPhaseBegin, "RunLoop::Run", this);
  if (PrepareRun()) {
    const bool application_tasks_allowed =
        delegate_->active_run_loops_.size() == 1 || type_ == Type::kAllowsNestedTasks;
    delegate_->Run(application_tasks_allowed, Duration::Max());
    FinishRun();
  }
  EmitLoopEvent(TestCategory(), TraceLog::kPhaseEnd, "RunLoop::Run", this);
}

bool RunLoop::PrepareRun() {
  if (quit_called_) {
    EmitLoopEvent(FlowCategory(), TraceLog::kPhaseInstant, "RunLoop_ExitedEarly", this);
    return false;
  }
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    delegate_->nesting_observers_.ForEach(
        [](RunLoopNestingListener* listener) { listener->NestedLoopBegins(); });
    if (type_ == Type::kAllowsNestedTasks) delegate_->ScheduleWorkForNestedLoop();
  }
  running_ = true;
  return true;
}

void RunLoop::FinishRun() {
  running_ = false;
  EmitLoopEvent(FlowCategory(), TraceLog::kPhaseInstant, "RunLoop_Exited", this);
  CHECK(IsInnermost());
  delegate_->active_run_loops_.pop_back();
  if (delegate_->active_run_loops_.empty()) return;
  delegate_->nesting_observers_.ForEach(
      [](RunLoopNestingListener* listener) { listener->NestedLoopEnds(); });
  // A quit that reached the outer loop while this one ran takes effect now.
  if (delegate_->active_run_loops_.back()->quit_called_) delegate_->Quit();
}

bool RunLoop::IsInnermost() const {
  return !delegate_->active_run_loops_.empty() && delegate_->active_run_loops_.back() == this;
}

void RunLoop::Quit() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    // The result is ignored: a thread that takes no more tasks has no loop
    // left to quit.
    origin_task_runner_->PostTask(FROM_HERE, BindOnce([](RunLoop* loop) { loop->Quit(); }, this));
    return;
  }
  EmitLoopEvent(FlowCategory(), TraceLog::kPhaseInstant, "RunLoop::Quit", this);
  quit_called_ = true;
  if (running_ && IsInnermost()) delegate_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    origin_task_runner_->PostTask(FROM_HERE,
                                  BindOnce([](RunLoop* loop) { loop->QuitWhenIdle(); }, this));
    return;
  }
  EmitLoopEvent(FlowCategory(), TraceLog::kPhaseInstant, "RunLoop::QuitWhenIdle", this);
  quit_when_idle_ = true;
}

// static
bool RunLoop::IsNested() {
  RunLoopDelegate* const delegate = CurrentDelegate();
  return delegate != nullptr && delegate->active_run_loops_.size() > 1;
}

// static
void RunLoop::AddNestingListener(RunLoopNestingListener* listener) {
  RunLoopDelegate* const delegate = CurrentDelegate();
  CHECK(delegate != nullptr);
  delegate->nesting_observers_.Add(listener);
}

// static
void RunLoop::RemoveNestingListener(RunLoopNestingListener* listener) {
  RunLoopDelegate* const delegate = CurrentDelegate();
  if (delegate == nullptr) return;
  delegate->nesting_observers_.Remove(listener);
}

// static
void RunLoop::SetDelegateForThread(RunLoopDelegate* delegate) {
  DelegateSlot().Set(delegate);
  delegate->bound_ = true;
}

// static
RunLoopDelegate* RunLoop::GetDelegateForThread() { return CurrentDelegate(); }

}  // namespace base
