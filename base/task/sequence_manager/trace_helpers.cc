/*
 * Gives the sequence manager's trace categories and a scoped trace event. Each category getter
 * looks its name up once, on first call, and keeps the pointer in a function-local static. A
 * TraceScope writes a complete event when it opens, if its category is on, and later sets that
 * event's duration once, either from Close or from its destructor.
 */
#include "base/task/sequence_manager/trace_helpers.h"

#include "base/threading/platform_thread.h"

namespace base::sequence_manager::internal {

const TraceCategory* SequenceManagerCategory() {
  // The function-local static is initialised once, even with concurrent first calls, so the lookup
  // cost is paid only on first use.
  static const TraceCategory* const category = GetTraceCategory("sequence_manager");
  return category;
}

const TraceCategory* SequenceManagerDetailCategory() {
  static const TraceCategory* const category =
      GetTraceCategory("disabled-by-default-sequence_manager");
  return category;
}

const TraceCategory* SequenceManagerDebugCategory() {
  static const TraceCategory* const category =
      GetTraceCategory("disabled-by-default-sequence_manager.debug");
  return category;
}

const TraceCategory* BaseCategory() {
  static const TraceCategory* const category = GetTraceCategory("base");
  return category;
}

const TraceCategory* TarselCategory() {
  static const TraceCategory* const category = GetTraceCategory("tarsel");
  return category;
}

const TraceCategory* TopLevelCategory() {
  static const TraceCategory* const category = GetTraceCategory("toplevel");
  return category;
}

const TraceCategory* SchedulerCategory() {
  static const TraceCategory* const category = GetTraceCategory("scheduler");
  return category;
}

const TraceCategory* DevtoolsTimelineCategory() {
  static const TraceCategory* const category =
      GetTraceCategory("disabled-by-default-devtools.timeline");
  return category;
}

TraceScope::TraceScope(const TraceCategory* category, const char* name,
                       TraceEventArguments* arguments)
    : category_(category), name_(name) {
  // With the category off, the scope stays closed, so Close and the destructor do nothing.
  if (category_->state() == 0) return;
  open_ = true;
  event_ = TraceLog::AddTraceEvent(TraceLog::kPhaseComplete, category_, name_, nullptr, 0, 0,
                                   PlatformThread::CurrentId(), MonotonicTime::Now(), arguments, 0);
  // The arguments are recorded with the event first, then reset so the caller can reuse the
  // holder.
  if (arguments != nullptr) arguments->Reset();
}

TraceScope::~TraceScope() { Close(); }

void TraceScope::Close() {
  // The open_ flag lets an early Close and the later destructor update the duration only once
  // between them.
  if (!open_) return;
  open_ = false;
  // Closed only while the category is still on; tracing may have stopped.
  if (category_->state() == 0) return;
  TraceLog::UpdateTraceEventDuration(category_, name_, event_);
}

}  // namespace base::sequence_manager::internal
