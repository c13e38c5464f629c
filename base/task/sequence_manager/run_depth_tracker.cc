/*
 * Keeps a stack of run levels and turns each level's moves between idle and non-idle into begin
 * and end events of a trace slice, counting both. A loop pushes a level, work items move the
 * innermost level between kBetweenWorkItems and kInWorkItem, and popping a level first idles it so
 * its open slice is closed.
 */
#include "base/task/sequence_manager/run_depth_tracker.h"

#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

const TraceCategory* BaseCategory() {
  // Looked up once and reused by every emission.
  static const TraceCategory* const category = GetTraceCategory("base");
  return category;
}

void EmitActiveSlice(char phase) {
  // Nothing is emitted while the category's state is 0; the caller still counts the slice.
  if (BaseCategory()->state() == 0) return;
  TraceLog::AddTraceEvent(phase, BaseCategory(), "ThreadController active", nullptr, 0, 0,
                          PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr, 0);
}

}  // namespace

RunDepthTracker::RunDepthTracker(ThreadController* outer) : outer_(outer) {}

RunDepthTracker::~RunDepthTracker() {
  while (!levels_.empty()) Pop();
  outer_ = nullptr;
}

void RunDepthTracker::LoopStarted(RunDepthState initial_state, CachedNow& /*cached_now*/) {
  Push(initial_state);
}

void RunDepthTracker::LoopEnded() {
  if (levels_.empty()) return;
  Pop();
}

void RunDepthTracker::WorkItemStarted(CachedNow& /*cached_now*/) {
  if (levels_.empty()) return;
  // Native work inside a running work item without a nested loop gets a
  // level of its own.
  if (levels_.back().state == RunDepthState::kInWorkItem) {
    // A second WorkItemStarted with no end in between pushes a level already in kInWorkItem,
    // beginning a slice for it.
    Push(RunDepthState::kInWorkItem);
    return;
  }
  UpdateState(levels_.back(), RunDepthState::kInWorkItem);
}

void RunDepthTracker::ApplicationTaskChosen(MonotonicTime /*queue_time*/,
                                            CachedNow& /*cached_now*/) {}

void RunDepthTracker::WorkItemEnded(CachedNow& /*cached_now*/) {
  if (levels_.empty()) return;
  // An implicit level whose work ended already.
  if (levels_.back().state != RunDepthState::kInWorkItem) Pop();
  if (levels_.empty()) return;
  UpdateState(levels_.back(), RunDepthState::kBetweenWorkItems);
}

void RunDepthTracker::OnGoingIdle(CachedNow& /*cached_now*/) {
  if (levels_.empty()) return;
  UpdateState(levels_.back(), RunDepthState::kIdle);
}

void RunDepthTracker::Push(RunDepthState initial_state) {
  const bool nested = !levels_.empty();
  // Starting idle lets the update below begin a slice when the initial state is active.
  levels_.push_back(Level{RunDepthState::kIdle, nested});
  UpdateState(levels_.back(), initial_state);
}

void RunDepthTracker::Pop() {
  UpdateState(levels_.back(), RunDepthState::kIdle);
  levels_.pop_back();
}

void RunDepthTracker::UpdateState(Level& level, RunDepthState state) {
  const RunDepthState old_state = level.state;
  level.state = state;
  const bool was_idle = old_state == RunDepthState::kIdle;
  const bool is_idle = state == RunDepthState::kIdle;
  // Moves between kBetweenWorkItems and kInWorkItem change no slice.
  if (was_idle == is_idle) return;
  if (was_idle) {
    ++slices_begun_;
    EmitActiveSlice(TraceLog::kPhaseBegin);
    return;
  }
  ++slices_ended_;
  EmitActiveSlice(TraceLog::kPhaseEnd);
}

}  // namespace base::sequence_manager
