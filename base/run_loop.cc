/*
 * Runs and quits loops, which may nest, through a per-thread RunLoopDelegate kept in a
 * thread-local slot. Each RunLoop takes the thread's delegate and task runner when it is built;
 * Run pushes the loop onto the delegate's stack of active loops, hands control to the delegate
 * until a quit, then pops it, so loops must finish innermost first. Quit and QuitWhenIdle called
 * from another sequence are reposted to the loop's own task runner. Listeners hear when a nested
 * loop begins and ends, and trace events mark runs, quits and exits, tied to one loop by an id
 * taken from its address.
 */
#include "base/run_loop.h"

#include <cstdint>
#include <memory>
#include <string>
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

// A function-local static creates the slot on first use; each thread reads and writes its own
// value in it.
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

// Every flow event of one loop carries this same id, so its quit and exit events link up in a
// trace.
uint64_t LoopFlowId(const RunLoop* loop) {
  return reinterpret_cast<uintptr_t>(loop) ^ TraceIdMask();
}

// An instant event on the loop's flow.
void EmitLoopFlowEvent(const char* name, const RunLoop* loop) {
  // A state of 0 means the category is off, so no record is built.
  if (FlowCategory()->state() == 0) return;
  const uint64_t flow_id = LoopFlowId(loop);
  EmitInstantTraceEvent(FlowCategory(), name, [flow_id](TraceEventRecord& record) {
    record.AppendFixed64(TraceEventRecord::kFlowIdsField, flow_id);
  });
}

// A slice on the loop's flow, ended only when it was begun and tracing
// still runs.
class LoopFlowSlice {
 public:
  LoopFlowSlice(const char* name, const RunLoop* loop)
      : name_(name), begun_(FlowCategory()->state() != 0) {
    if (!begun_) return;
    TraceEventHandle event = TraceLog::AddTraceEventViaOverride(
        TraceLog::kPhaseBegin, FlowCategory(), name_, nullptr, 0, false);
    if (event) event.record()->AppendFixed64(TraceEventRecord::kFlowIdsField, LoopFlowId(loop));
  }
  ~LoopFlowSlice() {
    // The end is also skipped when tracing has stopped since the begin.
    if (!begun_ || FlowCategory()->state() == 0) return;
    TraceLog::AddTraceEventViaOverride(TraceLog::kPhaseEnd, FlowCategory(), name_, nullptr, 0,
                                       false)
        .Release();
  }

  LoopFlowSlice(const LoopFlowSlice&) = delete;
  LoopFlowSlice& operator=(const LoopFlowSlice&) = delete;

 private:
  const char* const name_;
  const bool begun_;
};

void AppendJsonText(const char* text, std::string* out) {
  out->push_back('"');
  // A null text is written as an empty string; only quote and backslash are escaped, so a"b
  // becomes "a\"b".
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\') out->push_back('\\');
    out->push_back(*c);
  }
  out->push_back('"');
}

// The "location" argument of "RunLoop::Run": where the loop was run from.
class LocationTraceValue : public TraceArgumentValue {
 public:
  explicit LocationTraceValue(const CodeLocation& location) : location_(location) {}

  // Gives, for example, {"function_name":"F","file_name":"f.cc","line_number":12}.
  void AppendAsTraceFormat(std::string* out) const override {
    out->append("{\"function_name\":");
    AppendJsonText(location_.function_name(), out);
    out->append(",\"file_name\":");
    AppendJsonText(location_.file_name(), out);
    out->append(",\"line_number\":");
    out->append(std::to_string(location_.line_number()));
    out->push_back('}');
  }

 private:
  const CodeLocation location_;
};

void EmitRunEvent(char phase, const RunLoop* loop, const CodeLocation* location) {
  if (TestCategory()->state() == 0) return;
  TraceEventArguments arguments;
  if (location != nullptr) {
    arguments.AddOwned("location", std::make_unique<LocationTraceValue>(*location));
  }
  // The loop's address is the event id, so this begin and its end pair up in the trace.
  TraceLog::AddTraceEvent(phase, TestCategory(), "RunLoop::Run", nullptr,
                          reinterpret_cast<uintptr_t>(loop), 0, PlatformThread::CurrentId(),
                          MonotonicTime::Now(), &arguments, TraceLog::kFlagHasId);
}

}  // namespace

RunLoopDelegate::RunLoopDelegate() = default;

RunLoopDelegate::~RunLoopDelegate() {
  // The slot is cleared only if it still holds this delegate, so a delegate that was replaced does
  // not clear its successor.
  if (bound_ && CurrentDelegate() == this) DelegateSlot().Set(nullptr);
}

bool RunLoopDelegate::QuitWhenIdleRequested() {
  // Only the innermost loop's flag counts; an outer loop's QuitWhenIdle waits until the nested
  // loops have returned.
  if (active_run_loops_.empty()) return false;
  RunLoop* const innermost = active_run_loops_.back();
  if (!innermost->quit_when_idle_) return false;
  EmitLoopFlowEvent("RunLoop_ExitedOnIdle", innermost);
  return true;
}

RunLoop::RunLoop(Type type)
    : delegate_(CurrentDelegate()), type_(type), origin_task_runner_(GetCurrentThreadTaskRunner()) {
  CHECK(delegate_ != nullptr);
}

RunLoop::~RunLoop() = default;

void RunLoop::Run(const CodeLocation& location) {
  // Tracing state is read once, so no end event is emitted when the begin was skipped.
  const bool traced = TestCategory()->state() != 0;
  if (traced) EmitRunEvent(TraceLog::kPhaseBegin, this, &location);
  if (PrepareRun()) {
    // The stack already holds this loop, so a size of 1 means it is the outermost; a nested
    // default loop, with a size of 2, runs with false.
    const bool application_tasks_allowed =
        delegate_->active_run_loops_.size() == 1 || type_ == Type::kAllowsNestedTasks;
    // There is no time limit: the delegate returns only when something quits it.
    delegate_->Run(application_tasks_allowed, Duration::Max());
    FinishRun();
  }
  if (traced) EmitRunEvent(TraceLog::kPhaseEnd, this, nullptr);
}

bool RunLoop::PrepareRun() {
  // A Quit before Run makes Run return at once, without touching the stack or the listeners.
  if (quit_called_) {
    EmitLoopFlowEvent("RunLoop_ExitedEarly", this);
    return false;
  }
  delegate_->active_run_loops_.push_back(this);
  if (delegate_->active_run_loops_.size() > 1) {
    delegate_->nesting_observers_.ForEach(
        [](RunLoopNestingListener* listener) { listener->NestedLoopBegins(); });
    // Only nested loops of this type ask the delegate to schedule work as they start.
    if (type_ == Type::kAllowsNestedTasks) delegate_->ScheduleWorkForNestedLoop();
  }
  running_ = true;
  return true;
}

void RunLoop::FinishRun() {
  running_ = false;
  // The slice ends in its destructor when FinishRun returns, so it spans the pop and the listener
  // calls.
  LoopFlowSlice exited("RunLoop_Exited", this);
  // Loops must finish in reverse order of starting; an outer loop finishing first stops the
  // process.
  CHECK(IsInnermost());
  delegate_->active_run_loops_.pop_back();
  if (!delegate_->active_run_loops_.empty()) {
    delegate_->nesting_observers_.ForEach(
        [](RunLoopNestingListener* listener) { listener->NestedLoopEnds(); });
    // A quit that reached the outer loop while this one ran takes effect now.
    if (delegate_->active_run_loops_.back()->quit_called_) delegate_->Quit();
  }
}

bool RunLoop::IsInnermost() const {
  return !delegate_->active_run_loops_.empty() && delegate_->active_run_loops_.back() == this;
}

void RunLoop::Quit() {
  // The posted task holds a raw pointer, so the loop must still be alive when it runs on the
  // origin sequence.
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    // The result is ignored: a thread that takes no more tasks has no loop
    // left to quit.
    origin_task_runner_->PostTask(FROM_HERE, BindOnce([](RunLoop* loop) { loop->Quit(); }, this));
    return;
  }
  EmitLoopFlowEvent("RunLoop::Quit", this);
  // The flag is kept even when the delegate is not quit now: a loop not yet run returns early from
  // Run, and an outer loop is quit by FinishRun of its inner one.
  quit_called_ = true;
  if (running_ && IsInnermost()) delegate_->Quit();
}

void RunLoop::QuitWhenIdle() {
  if (!origin_task_runner_->RunsTasksInCurrentSequence()) {
    origin_task_runner_->PostTask(FROM_HERE,
                                  BindOnce([](RunLoop* loop) { loop->QuitWhenIdle(); }, this));
    return;
  }
  EmitLoopFlowEvent("RunLoop::QuitWhenIdle", this);
  // This only sets a flag; the delegate sees it through QuitWhenIdleRequested once it is idle.
  quit_when_idle_ = true;
}

// static
bool RunLoop::IsNested() {
  RunLoopDelegate* const delegate = CurrentDelegate();
  // False with no delegate bound; true only while a loop runs inside another on this thread.
  return delegate != nullptr && delegate->active_run_loops_.size() > 1;
}

// static
void RunLoop::AddNestingListener(RunLoopNestingListener* listener) {
  RunLoopDelegate* const delegate = CurrentDelegate();
  // Adding needs a bound delegate, while removing tolerates none, for example once the delegate is
  // gone.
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
  // Binds only the calling thread, and marks the delegate so its destructor clears the slot; the
  // delegate must be non-null.
  DelegateSlot().Set(delegate);
  delegate->bound_ = true;
}

// static
RunLoopDelegate* RunLoop::GetDelegateForThread() { return CurrentDelegate(); }

}  // namespace base
