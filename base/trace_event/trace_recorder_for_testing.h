// Collects trace events in memory so that tests can see what code emits.
//
// While a recorder lives, the categories it was given are enabled and every
// event of an enabled category is collected, from any thread: events the
// trace log records, typed events (through the track-event hook) and, for
// categories enabled only for export, what is exported. All of them go
// through the trace log's buffer, so each thread's events keep their order;
// the recorder reads them back chunk by chunk. A thread with a task loop
// hands its chunk over when the loop ends or the chunk fills, so its events
// show once that happened (or when the thread asks itself). Ending the
// recording disables the categories again. One recorder at a time.
//
//   TraceRecorderForTesting recorder({"base", "toplevel.flow"});
//   RunSomething();
//   recorder.Stop();
//   for (const RecordedTraceEvent& event : recorder.GetEvents()) ...

#ifndef BASE_TRACE_EVENT_TRACE_RECORDER_FOR_TESTING_H_
#define BASE_TRACE_EVENT_TRACE_RECORDER_FOR_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event.h"

namespace base {

class TraceBufferChunk;

// One collected event, copied out of the trace log.
struct RecordedTraceEvent {
  struct Argument {
    std::string name;
    TraceEventArguments::Type type = TraceEventArguments::Type::kNone;
    // kInt, kUint, kBool and kPointer values, the integer as its two's
    // complement.
    uint64_t integer = 0;
    double real = 0;
    // String values, and owned values in their trace format.
    std::string text;
  };

  RecordedTraceEvent();
  RecordedTraceEvent(const RecordedTraceEvent&);
  RecordedTraceEvent& operator=(const RecordedTraceEvent&);
  RecordedTraceEvent(RecordedTraceEvent&&) noexcept;
  RecordedTraceEvent& operator=(RecordedTraceEvent&&) noexcept;
  ~RecordedTraceEvent();

  char phase = 0;
  std::string category;
  std::string name;
  // Set when the event has an id (`TraceLog::kFlagHasId`).
  std::optional<uint64_t> id;
  // The event's flags, without `TraceLog::kFlagHasId`.
  uint32_t flags = 0;
  uint32_t thread_id = 0;
  MonotonicTime timestamp;
  // Set for typed events on an explicit track.
  std::optional<TraceTrack> track;
  std::vector<Argument> arguments;
  // The typed fields the caller wrote.
  TraceEventRecord record;
  // For a complete event ('X') closed by `TraceLog::UpdateTraceEventDuration`:
  // its timestamp plus its duration.
  std::optional<MonotonicTime> end_timestamp;
};

class TraceRecorderForTesting {
 public:
  // Enables `categories` with `state` as their state byte and starts
  // collecting. Traps when another recorder is active.
  explicit TraceRecorderForTesting(std::initializer_list<const char*> categories,
                                   uint8_t state = TraceCategory::kEnabledForRecording);
  TraceRecorderForTesting(const TraceRecorderForTesting&) = delete;
  TraceRecorderForTesting& operator=(const TraceRecorderForTesting&) = delete;
  // Stops as `Stop` does.
  ~TraceRecorderForTesting();

  // Disables the categories and stops collecting; events emitted later are
  // dropped, complete events still open stay open. The events collected
  // stay readable.
  void Stop();

  // A copy of every event collected so far, each thread's in its order.
  std::vector<RecordedTraceEvent> GetEvents() const;
  // Only the events called `name`.
  std::vector<RecordedTraceEvent> GetEvents(std::string_view name) const;

 private:
  // Reads the chunks the trace log has handed back since the last read, and
  // the durations of complete events that were still open.
  void Collect() const;
  void CollectChunk(const TraceBufferChunk& chunk) const;

  std::vector<TraceCategory*> categories_;
  const uint8_t state_;
  bool stopped_ = false;
  mutable Lock lock_;
  mutable std::vector<RecordedTraceEvent> events_;
  // Complete events read before they were closed: their index in `events_`
  // and their slot in the trace log's buffer, which lives as long as the
  // recording.
  mutable std::vector<std::pair<size_t, const TraceEvent*>> open_events_;
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_RECORDER_FOR_TESTING_H_
