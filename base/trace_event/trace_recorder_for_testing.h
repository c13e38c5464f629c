// Collects trace events in memory so that tests can see what code emits.
//
// While a recorder lives, the categories it was given are enabled and every
// event emitted in an enabled category through the entry points of
// trace_event.h (from any thread) is appended to its list. Ending the
// recording disables the categories again. One recorder at a time.
//
//   TraceRecorderForTesting recorder({"base", "toplevel.flow"});
//   RunSomething();
//   recorder.Stop();
//   for (const RecordedTraceEvent& event : recorder.GetEvents()) ...

#ifndef BASE_TRACE_EVENT_TRACE_RECORDER_FOR_TESTING_H_
#define BASE_TRACE_EVENT_TRACE_RECORDER_FOR_TESTING_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {

class TraceRecorderForTesting : public internal::TraceEventSink {
 public:
  // Enables `categories` with `state` as their state byte and starts
  // collecting. Traps when another recorder is active.
  explicit TraceRecorderForTesting(std::initializer_list<const char*> categories,
                                   uint8_t state = TraceCategory::kEnabledForRecording);
  TraceRecorderForTesting(const TraceRecorderForTesting&) = delete;
  TraceRecorderForTesting& operator=(const TraceRecorderForTesting&) = delete;
  // Stops as `Stop` does.
  ~TraceRecorderForTesting() override;

  // Disables the categories and stops collecting; events emitted later are
  // dropped, complete events still open stay open. The events collected
  // stay readable.
  void Stop();

  // A copy of every event collected so far, in the order they arrived.
  std::vector<RecordedTraceEvent> GetEvents() const;
  // Only the events called `name`.
  std::vector<RecordedTraceEvent> GetEvents(std::string_view name) const;

  // internal::TraceEventSink:
  TraceEventId AddEvent(RecordedTraceEvent&& event) override;
  void CloseEvent(TraceEventId event, MonotonicTime end) override;

 private:
  std::vector<TraceCategory*> categories_;
  // Tells this recording's event ids from an earlier one's.
  const uint64_t generation_;
  bool stopped_ = false;
  mutable Lock lock_;
  std::vector<RecordedTraceEvent> events_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_RECORDER_FOR_TESTING_H_
