/*
 * Raises an idle-background thread to normal for one scope, with trace begin and end events around
 * the raised stretch. Once any scope sets the caller's flag as it ends, later scopes with that
 * flag skip the raise.
 */
#include "base/threading/scoped_may_load_library_at_background_priority.h"

#include <optional>

#include "base/trace_event/trace_event.h"

namespace base {
namespace {

constexpr char kPriorityIncreased[] =
    "ScopedMayLoadLibraryAtBackgroundPriority : Priority Increased";

void AddPriorityEvent(char phase) {
  static const TraceCategory* const category = GetTraceCategory("base");
  // The category is looked up once per process through the static, and the event is dropped while
  // its state reads 0.
  if (category->state() == 0) return;
  TraceLog::AddTraceEvent(phase, category, kPriorityIncreased, nullptr, 0, 0,
                          PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr, 0);
}

}  // namespace

ScopedMayLoadLibraryAtBackgroundPriority::ScopedMayLoadLibraryAtBackgroundPriority(
    const CodeLocation& location, bool* already_loaded)
    : trace_("ScopedMayLoadLibraryAtBackgroundPriority", location),
      already_loaded_(already_loaded) {
  if (already_loaded_ != nullptr && *already_loaded_) return;
  if (PlatformThread::GetCurrentThreadType() != ThreadType::kIdleBackground) return;
  saved_type_ = ThreadType::kIdleBackground;
  PlatformThread::SetCurrentThreadType(ThreadType::kNormal);
  AddPriorityEvent(TraceLog::kPhaseBegin);
}

ScopedMayLoadLibraryAtBackgroundPriority::~ScopedMayLoadLibraryAtBackgroundPriority() {
  if (saved_type_.has_value()) {
    AddPriorityEvent(TraceLog::kPhaseEnd);
    PlatformThread::SetCurrentThreadType(*saved_type_);
  }
  // The flag is set even when nothing was raised, as after a scope on a non-background thread.
  if (already_loaded_ != nullptr) *already_loaded_ = true;
}

}  // namespace base
