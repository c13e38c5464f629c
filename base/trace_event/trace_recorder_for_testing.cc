/*
 * Records trace events for tests, with at most one recorder active at a time. The constructor
 * enables the trace log in recording mode for the given categories, sets their state, and installs
 * an export hook and a track-event hook. Events arriving by the log itself, by export and by the
 * typed road all end up in the log's buffer. Collect drains the buffer under `lock_`, converts
 * each event to a RecordedTraceEvent, and later fills in end times of complete events whose
 * duration was still open. Stop collects one last time and undoes the setup.
 */
#include "base/trace_event/trace_recorder_for_testing.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/threading/platform_thread.h"
#include "base/trace_event/trace_buffer.h"
#include "base/trace_event/trace_config.h"
#include "base/trace_event/trace_event_impl.h"
#include "base/trace_event/trace_log.h"

namespace base {

namespace {

// The argument under which a typed event carries its record and track.
constexpr char kTrackEventArgument[] = "track_event";

// Set by the constructor with exchange, so a second recorder fails its CHECK; cleared last by Stop
// with release ordering.
constinit std::atomic<bool> g_active{false};
// Whether exported events are collected: only while the active recorder's
// categories are not recorded anyway.
constinit std::atomic<bool> g_collect_exports{false};

// Convert copies the id only when kFlagHasId is set. A 'b' event gains the flag, while an 'X'
// event keeps its flags unchanged.
uint32_t WithId(char phase, uint32_t flags) {
  // The typed road marks an event with an id by its phase.
  const bool has_id = phase == 'b' || phase == 'e' || phase == 'n';
  return has_id ? flags | TraceLog::kFlagHasId : flags;
}

// A typed event whose caller is still writing its fields; destroying it
// hands the event to the trace log's buffer.
class TypedEventContext : public TraceEventHandle::Context {
 public:
  // Keeps its own copies of the event's fields, so nothing of the event is read after
  // construction; the track is copied only when given.
  TypedEventContext(const TraceEvent& event, const TraceTrack* track)
      : thread_id_(event.thread_id()),
        timestamp_(event.timestamp()),
        phase_(event.phase()),
        category_(event.category()),
        name_(event.name()),
        id_(event.id()),
        flags_(event.flags()),
        packet_(std::make_unique<TrackEventPacket>()) {
    if (track != nullptr) packet_->track = *track;
  }

  // The packet moves into an argument under kTrackEventArgument, and the rebuilt event goes into
  // the log's buffer, where Convert recognizes it by that name.
  ~TypedEventContext() override {
    TraceEventArguments arguments;
    arguments.AddProto(kTrackEventArgument, std::move(packet_));
    TraceLog::GetInstance()->AddEventForTesting(TraceEvent(thread_id_, timestamp_, 0, phase_,
                                                           category_, name_, nullptr, id_, 0,
                                                           &arguments, WithId(phase_, flags_)));
  }

  // Callers write into this record until the context is destroyed.
  TraceEventRecord* record() override { return &packet_->record; }

 private:
  const int32_t thread_id_;
  const int64_t timestamp_;
  const char phase_;
  const TraceCategory* const category_;
  const char* const name_;
  const uint64_t id_;
  const uint32_t flags_;
  std::unique_ptr<TrackEventPacket> packet_;
};

// Returns an empty handle while no recorder is active, so the typed event gets no context.
TraceEventHandle CollectTypedEvent(TraceEvent* event, const TraceTrack* track) {
  if (!g_active.load(std::memory_order_acquire)) return TraceEventHandle();
  return TraceEventHandle(std::make_unique<TypedEventContext>(*event, track));
}

// Copies what an exported event carries; strings become copies and owned
// values their text, since the caller keeps the arguments.
void CopyArguments(const TraceEventArguments& from, TraceEventArguments* to) {
  using Type = TraceEventArguments::Type;
  for (int i = 0; i < from.size(); ++i) {
    const TraceEventArguments::Value& value = from.value(i);
    switch (from.type(i)) {
      case Type::kBool:
        to->AddBool(from.name(i), value.as_bool);
        break;
      case Type::kUint:
        to->AddUint(from.name(i), value.as_uint);
        break;
      case Type::kInt:
        to->AddInt(from.name(i), value.as_int);
        break;
      case Type::kDouble:
        to->AddDouble(from.name(i), value.as_double);
        break;
      case Type::kPointer:
        to->AddPointer(from.name(i), value.as_pointer);
        break;
      // Every other type, strings included, becomes its text as a copied string.
      default: {
        std::string text;
        TraceValue::AppendAsString(value, from.type(i), &text);
        to->AddCopyString(from.name(i), text.c_str());
        break;
      }
    }
  }
}

void CollectExportedEvent(char phase, const TraceCategory* category, const char* name, uint64_t id,
                          const TraceEventArguments* arguments, bool typed) {
  // Typed events reach the recorder through the track-event hook.
  if (typed || !g_collect_exports.load(std::memory_order_acquire)) return;
  TraceEventArguments copy;
  if (arguments != nullptr) CopyArguments(*arguments, &copy);
  // The event is stamped with the current thread and time. It is copied because the arguments are
  // owned by `copy`, which ends with this call.
  TraceLog::GetInstance()->AddEventForTesting(TraceEvent(
      static_cast<int32_t>(PlatformThread::CurrentId()), MonotonicTime::Now().ToInternalValue(), 0,
      phase, category, name, nullptr, id, 0, &copy, TraceEvent::kFlagCopy));
}

// Does nothing, so the end of an exported complete event is not recorded.
void IgnoreCompleteEnd(const TraceCategory*, const char*) {}

constexpr internal::TraceExportForTesting kCollectExports = {&CollectExportedEvent,
                                                             &IgnoreCompleteEnd};

// Integer-like values share one field: a bool becomes 1 or 0, an int is reinterpreted so -1 reads
// as 0xFFFFFFFFFFFFFFFF, and a pointer becomes its address. Doubles go to `real`, and strings,
// convertables and protos go to `text`. A null string leaves the text empty.
RecordedTraceEvent::Argument ConvertArgument(const TraceEventArguments& arguments, int i) {
  using Type = TraceEventArguments::Type;
  RecordedTraceEvent::Argument argument;
  if (arguments.name(i) != nullptr) argument.name = arguments.name(i);
  argument.type = arguments.type(i);
  const TraceEventArguments::Value& value = arguments.value(i);
  switch (argument.type) {
    case Type::kBool:
      argument.integer = value.as_bool ? 1 : 0;
      break;
    case Type::kInt:
      argument.integer = static_cast<uint64_t>(value.as_int);
      break;
    case Type::kUint:
      argument.integer = value.as_uint;
      break;
    case Type::kPointer:
      argument.integer = reinterpret_cast<uintptr_t>(value.as_pointer);
      break;
    case Type::kDouble:
      argument.real = value.as_double;
      break;
    case Type::kString:
    case Type::kCopyString:
      if (value.as_string != nullptr) argument.text = value.as_string;
      break;
    case Type::kConvertable:
      if (value.as_convertable != nullptr) value.as_convertable->AppendFormatted(&argument.text);
      break;
    case Type::kProto:
      TraceValue::AppendAsString(value, argument.type, &argument.text);
      break;
    case Type::kNone:
      break;
  }
  return argument;
}

RecordedTraceEvent Convert(const TraceEvent& event) {
  RecordedTraceEvent recorded;
  recorded.phase = event.phase();
  recorded.category = event.category() != nullptr ? event.category()->name() : "";
  if (event.name() != nullptr) recorded.name = event.name();
  // The id is kept only when kFlagHasId is set, and that flag is then removed so tests see the
  // remaining flags.
  if ((event.flags() & TraceLog::kFlagHasId) != 0) recorded.id = event.id();
  recorded.flags = event.flags() & ~TraceLog::kFlagHasId;
  recorded.thread_id = static_cast<uint32_t>(event.thread_id());
  recorded.timestamp = MonotonicTime::FromInternalValue(event.timestamp());
  const TraceEventArguments& arguments = event.arguments();
  for (int i = 0; i < arguments.size(); ++i) {
    const char* const name = arguments.name(i);
    // The track-event argument fills `record` and `track` instead of appearing among the
    // arguments.
    if (arguments.type(i) == TraceEventArguments::Type::kProto && name != nullptr &&
        std::string_view(name) == kTrackEventArgument) {
      // Only this recorder adds packet values under that name.
      const auto* packet = static_cast<const TrackEventPacket*>(arguments.value(i).as_proto);
      recorded.record = packet->record;
      recorded.track = packet->track;
      continue;
    }
    recorded.arguments.push_back(ConvertArgument(arguments, i));
  }
  // A complete event whose duration is known gets its end here, so timestamp t with duration 250
  // ends at t + 250 µs. An open duration (-1) is filled in later by Collect.
  if (event.phase() == TraceLog::kPhaseComplete && event.duration() != -1) {
    recorded.end_timestamp = recorded.timestamp + Duration::FromMicroseconds(event.duration());
  }
  return recorded;
}

}  // namespace

RecordedTraceEvent::RecordedTraceEvent() = default;
RecordedTraceEvent::RecordedTraceEvent(const RecordedTraceEvent&) = default;
RecordedTraceEvent& RecordedTraceEvent::operator=(const RecordedTraceEvent&) = default;
RecordedTraceEvent::RecordedTraceEvent(RecordedTraceEvent&&) noexcept = default;
RecordedTraceEvent& RecordedTraceEvent::operator=(RecordedTraceEvent&&) noexcept = default;
RecordedTraceEvent::~RecordedTraceEvent() = default;

TraceRecorderForTesting::TraceRecorderForTesting(std::initializer_list<const char*> categories,
                                                 uint8_t state)
    : state_(state) {
  // Only one recorder may be active at a time.
  CHECK(!g_active.exchange(true));
  TraceLog* const log = TraceLog::GetInstance();
  TraceConfig config;
  for (const char* name : categories) config.category_filter.include_patterns.push_back(name);
  // A pattern that matches no name: a recording of none of the categories.
  if ((state & TraceCategory::kEnabledForRecording) == 0) {
    config.category_filter.include_patterns.assign(1, std::string());
  }
  log->SetEnabledForTesting(std::move(config), TraceLog::kRecordingMode);
  // Whatever earlier recordings left in the buffer is not this one's.
  log->ReadChunksForTesting([](const TraceBufferChunk&) {});
  // Exports are collected only when the state lacks kEnabledForRecording.
  g_collect_exports.store((state & TraceCategory::kEnabledForRecording) == 0);
  internal::SetTraceExportForTesting(&kCollectExports);
  SetTrackEventHook(&CollectTypedEvent);
  for (const char* name : categories) {
    // The records are never const objects; the table hands them out as const
    // so that only tracing itself changes their state.
    auto* category = const_cast<TraceCategory*>(GetTraceCategory(name));
    // The state is set after both hooks are installed, so every event the new state lets through
    // finds them already in place.
    category->set_state(state);
    categories_.push_back(category);
  }
}

TraceRecorderForTesting::~TraceRecorderForTesting() { Stop(); }

// Collect runs before `stopped_` is set, because it does nothing once stopped. The teardown then
// reverses the setup, and g_active is cleared last so that a new recorder can start.
void TraceRecorderForTesting::Stop() {
  if (stopped_) return;
  Collect();
  {
    LockScope scope(lock_);
    stopped_ = true;
  }
  SetTrackEventHook(nullptr);
  internal::SetTraceExportForTesting(nullptr);
  g_collect_exports.store(false);
  for (TraceCategory* category : categories_) category->set_state(0);
  TraceLog::GetInstance()->SetDisabledForTesting(TraceLog::kRecordingMode);
  g_active.store(false, std::memory_order_release);
}

// Collects pending events first and returns a copy. After Stop it returns only what was gathered
// before stopping.
std::vector<RecordedTraceEvent> TraceRecorderForTesting::GetEvents() const {
  Collect();
  LockScope scope(lock_);
  return events_;
}

std::vector<RecordedTraceEvent> TraceRecorderForTesting::GetEvents(std::string_view name) const {
  Collect();
  std::vector<RecordedTraceEvent> named;
  LockScope scope(lock_);
  for (const RecordedTraceEvent& event : events_) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

// Drains the chunks under `lock_`, then reads open complete events under the log's lock. Once an
// event's duration is no longer -1, its recorded end is set and it leaves the list. The indices
// stay valid because `events_` only grows.
void TraceRecorderForTesting::Collect() const {
  LockScope scope(lock_);
  if (stopped_) return;
  TraceLog* const log = TraceLog::GetInstance();
  log->ReadChunksForTesting([this](const TraceBufferChunk& chunk) { CollectChunk(chunk); });
  LockScope log_scope(log->lock());
  std::erase_if(open_events_, [this](const std::pair<size_t, const TraceEvent*>& open) {
    const TraceEvent& event = *open.second;
    if (event.duration() == -1) return false;
    RecordedTraceEvent& recorded = events_[open.first];
    recorded.end_timestamp = recorded.timestamp + Duration::FromMicroseconds(event.duration());
    return true;
  });
}

// A complete event with duration -1 is remembered with its index and the address of its event, so
// Collect can fill in its end later.
void TraceRecorderForTesting::CollectChunk(const TraceBufferChunk& chunk) const {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const TraceEvent& event = *chunk.GetEventAt(i);
    events_.push_back(Convert(event));
    if (event.phase() == TraceLog::kPhaseComplete && event.duration() == -1) {
      open_events_.emplace_back(events_.size() - 1, &event);
    }
  }
}

}  // namespace base
