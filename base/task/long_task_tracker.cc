/*
 * Times one task, from a tracker's construction to its destruction, and writes a begin/end slice
 * to "scheduler.long_tasks" for long tasks. Trackers form a per-thread stack: each saves the
 * slot's previous value and puts it back on destruction, so trackers must be destroyed in reverse
 * order of construction. The clock is read only if, at construction, the category records or
 * exports. The slice is written only if the category also emits at destruction.
 */
#include "base/task/long_task_tracker.h"

#include <cstdint>

#include "base/threading/platform_thread.h"
#include "base/threading/thread_local_slot.h"
#include "base/trace_event/trace_category.h"

namespace base {

namespace {

constexpr uint8_t kGatherMask =
    TraceCategory::kEnabledForRecording | TraceCategory::kEnabledForEtwExport;

ThreadLocalSlot& CurrentTrackerSlot() {
  static ThreadLocalSlot slot;
  return slot;
}

const TraceCategory* LongTasksCategory() {
  static const TraceCategory* const category = GetTraceCategory("scheduler.long_tasks");
  return category;
}

bool IsEmitting() {
  return (LongTasksCategory()->state() & TraceCategory::kEnabledForEmitting) != 0;
}

}  // namespace

LongTaskTracker::LongTaskTracker(const sequence_manager::TicksSource* clock,
                                 const PendingTask& task, const TaskTracer* tracer)
    : clock_(clock), previous_(GetCurrent()), task_(task), tracer_(tracer) {
  CurrentTrackerSlot().Set(this);
  // If the category neither records nor exports, start_recorded_ stays false and the destructor
  // returns without reading the clock.
  if ((LongTasksCategory()->state() & kGatherMask) == 0) return;
  start_ = clock_->ReadTicks();
  start_recorded_ = true;
}

LongTaskTracker::~LongTaskTracker() {
  CurrentTrackerSlot().Set(const_cast<LongTaskTracker*>(previous_));
  if (!start_recorded_) return;
  const MonotonicTime end = clock_->ReadTicks();
  // The threshold is inclusive: a run of 3999 µs is skipped and one of 4000 µs is emitted.
  if (end - start_ < kLongTaskThreshold || !IsEmitting()) return;
  EmitSlice(end);
}

// static
const LongTaskTracker* LongTaskTracker::GetCurrent() {
  return static_cast<const LongTaskTracker*>(CurrentTrackerSlot().Get());
}

// static
TraceTrack LongTaskTracker::TrackFor(const TaskTracer* tracer) {
  const uint64_t thread = PlatformThread::CurrentId() ^ TraceIdMask();
  // The track id mixes the thread value with the tracer's address, so two tracers on one thread
  // get different tracks under the same parent.
  return TraceTrack{thread ^ reinterpret_cast<uintptr_t>(tracer), thread};
}

void LongTaskTracker::EmitSlice(MonotonicTime end) const {
  const TraceTrack track = TrackFor(tracer_);
  TraceEventHandle begin = TraceLog::AddTraceEventViaOverride(
      TraceLog::kPhaseBegin, LongTasksCategory(), "LongTaskTracker", &start_, 0, false, &track);
  // The begin handle may be empty. In that case the posted-from location is skipped, but the end
  // event may still follow.
  if (begin) WriteTaskPostedFrom(*begin.record(), task_);
  begin.Release();
  // Tracing may have stopped while the begin was written.
  if (!IsEmitting()) return;
  EmitTrackEndEvent(LongTasksCategory(), end, track);
}

}  // namespace base
