/*
 * Reports a dump request without taking one. When the "base" trace category is on, it brackets the
 * call in begin and end events, and it counts the attempt as sample 0 of a linear histogram with
 * two values.
 */
#include "base/debug/dump_without_crashing.h"

#include <optional>

#include "base/metrics/histogram.h"
#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

constexpr char kTraceName[] = "DumpWithoutCrashing";

// Begins the trace scope when the category is on; `Close` ends it.
class TraceScope {
 public:
  explicit TraceScope(const TraceCategory* category) : category_(category) {
    // A state of 0 means the category is off, so no event is added.
    if (category_->state() == 0) return;
    Add(TraceLog::kPhaseBegin);
  }
  ~TraceScope() {
    if (category_->state() == 0) return;
    Add(TraceLog::kPhaseEnd);
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  void Add(char phase) {
    TraceLog::AddTraceEvent(phase, category_, kTraceName, nullptr, 0, 0,
                            PlatformThread::CurrentId(), MonotonicTime::Now(), nullptr, 0);
  }

  const TraceCategory* category_;
};

// "Stability.DumpWithoutCrashingStatus" samples.
constexpr int32_t kDumpNotTaken = 0;
constexpr int32_t kDumpStatusExclusiveMaximum = 2;

}  // namespace

bool DumpWithoutCrashing(const CodeLocation& /*location*/, Duration /*minimum_interval*/) {
  // The category is looked up once, on the first call, and kept in a function-local static.
  static const TraceCategory* const category = GetTraceCategory("base");
  TraceScope scope(category);
  RecordExactLinearSample("Stability.DumpWithoutCrashingStatus", kDumpNotTaken,
                          kDumpStatusExclusiveMaximum);
  return false;
}

}  // namespace base
