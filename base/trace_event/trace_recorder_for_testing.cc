#include "base/trace_event/trace_recorder_for_testing.h"

#include <atomic>
#include <utility>

#include "base/check.h"

namespace base {

namespace {

constinit std::atomic<uint64_t> g_next_generation{1};

// An event id is the generation in the high half and the event's index + 1
// in the low half.
constexpr int kGenerationShift = 32;
constexpr uint64_t kIndexMask = 0xFFFFFFFF;

}  // namespace

TraceRecorderForTesting::TraceRecorderForTesting(std::initializer_list<const char*> categories,
                                                 uint8_t state)
    : generation_(g_next_generation.fetch_add(1, std::memory_order_relaxed)) {
  // Collecting starts before any category is on, so no event is lost.
  internal::TraceEventSink* const previous = internal::SetTraceEventSink(this);
  CHECK(previous == nullptr);
  for (const char* name : categories) {
    // The records are never const objects; the table hands them out as const
    // so that only tracing itself changes their state.
    auto* category = const_cast<TraceCategory*>(GetTraceCategory(name));
    category->set_state(state);
    categories_.push_back(category);
  }
}

TraceRecorderForTesting::~TraceRecorderForTesting() { Stop(); }

void TraceRecorderForTesting::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (TraceCategory* category : categories_) category->set_state(0);
  // Waits for deliveries in progress; none reaches this recorder afterwards.
  internal::SetTraceEventSink(nullptr);
}

std::vector<RecordedTraceEvent> TraceRecorderForTesting::GetEvents() const {
  LockScope scope(lock_);
  return events_;
}

std::vector<RecordedTraceEvent> TraceRecorderForTesting::GetEvents(std::string_view name) const {
  std::vector<RecordedTraceEvent> named;
  LockScope scope(lock_);
  for (const RecordedTraceEvent& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

TraceEventId TraceRecorderForTesting::AddEvent(RecordedTraceEvent&& event) {
  LockScope scope(lock_);
  events_.push_back(std::move(event));
  return TraceEventId{(generation_ << kGenerationShift) | events_.size()};
}

void TraceRecorderForTesting::CloseEvent(TraceEventId event, MonotonicTime end) {
  if ((event.value >> kGenerationShift) != generation_) return;
  const uint64_t index = (event.value & kIndexMask) - 1;
  LockScope scope(lock_);
  if (index >= events_.size()) return;
  events_[index].end_timestamp = end;
}

}  // namespace base
