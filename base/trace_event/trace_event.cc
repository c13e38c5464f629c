#include "base/trace_event/trace_event.h"

#include <utility>

#include "base/synchronization/lock.h"
#include "base/task/pending_task.h"
#include "base/threading/platform_thread.h"

namespace base {

namespace internal {

constinit std::atomic<uint64_t> g_trace_id_mask{0};

}  // namespace internal

namespace {

// Read without the lock first so that nothing is taken while no sink is
// installed; delivery then holds the lock so that a sink being removed is
// never called after its removal returned.
constinit std::atomic<internal::TraceEventSink*> g_sink{nullptr};
constinit Lock g_sink_lock;

bool IsEmitting(const TraceCategory* category) {
  return (category->state() & TraceCategory::kEnabledForEmitting) != 0;
}

bool IsCollecting(const TraceCategory* category) {
  return IsEmitting(category) && g_sink.load(std::memory_order_acquire) != nullptr;
}

TraceEventId Deliver(RecordedTraceEvent&& event) {
  LockScope scope(g_sink_lock);
  internal::TraceEventSink* const sink = g_sink.load(std::memory_order_relaxed);
  if (sink == nullptr) return TraceEventId();
  return sink->AddEvent(std::move(event));
}

std::unique_ptr<RecordedTraceEvent> NewEvent(char phase, const TraceCategory* category,
                                             const char* name) {
  auto event = std::make_unique<RecordedTraceEvent>();
  event->phase = phase;
  event->category = category->name();
  if (name != nullptr) event->name = name;
  event->thread_id = PlatformThread::CurrentId();
  return event;
}

void CopyArguments(const TraceEventArguments& arguments, RecordedTraceEvent& event) {
  using Type = TraceEventArguments::Type;
  for (int i = 0; i < arguments.size(); ++i) {
    RecordedTraceEvent::Argument& argument = event.arguments.emplace_back();
    argument.name = arguments.name(i);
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
  }
}

}  // namespace

namespace internal {

TraceEventSink* SetTraceEventSink(TraceEventSink* sink) {
  LockScope scope(g_sink_lock);
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}

void EmitInstantTraceEvent(const TraceCategory* category, const char* name,
                           TraceRecordWriter writer, void* context) {
  // With nothing collecting there is nowhere to write the fields: the event
  // is dropped before the writer runs.
  if (!IsCollecting(category)) return;
  std::unique_ptr<RecordedTraceEvent> event = NewEvent(TraceLog::kPhaseInstant, category, name);
  event->timestamp = MonotonicTime::Now();
  writer(event->record, context);
  Deliver(std::move(*event));
}

}  // namespace internal

TraceEventId TraceLog::AddTraceEvent(char phase, const TraceCategory* category, const char* name,
                                     std::optional<uint64_t> id, uint32_t flags, uint32_t thread_id,
                                     MonotonicTime timestamp, TraceEventArguments* arguments) {
  if (!IsCollecting(category)) return TraceEventId();
  std::unique_ptr<RecordedTraceEvent> event = NewEvent(phase, category, name);
  event->id = id;
  event->flags = flags;
  event->thread_id = thread_id;
  event->timestamp = timestamp;
  if (arguments != nullptr) CopyArguments(*arguments, *event);
  return Deliver(std::move(*event));
}

void TraceLog::UpdateTraceEventDuration(const TraceCategory* category, const char* /*name*/,
                                        TraceEventId event) {
  if (event.value == 0 || !IsCollecting(category)) return;
  const MonotonicTime end = MonotonicTime::Now();
  LockScope scope(g_sink_lock);
  internal::TraceEventSink* const sink = g_sink.load(std::memory_order_relaxed);
  if (sink != nullptr) sink->CloseEvent(event, end);
}

TraceEventHandle TraceLog::AddTraceEventViaOverride(char phase, const TraceCategory* category,
                                                    const char* name, std::optional<uint64_t> id,
                                                    uint32_t flags,
                                                    std::optional<MonotonicTime> timestamp,
                                                    std::optional<TraceTrack> track) {
  if (!IsCollecting(category)) return TraceEventHandle();
  std::unique_ptr<RecordedTraceEvent> event = NewEvent(phase, category, name);
  event->id = id;
  event->flags = flags;
  event->timestamp = timestamp.has_value() ? *timestamp : MonotonicTime::Now();
  event->track = track;
  return TraceEventHandle(std::move(event));
}

void EmitTrackEndEvent(const TraceCategory* category, MonotonicTime timestamp, TraceTrack track) {
  TraceEventHandle handle = TraceLog::AddTraceEventViaOverride(
      TraceLog::kPhaseEnd, category, nullptr, std::nullopt, 0, timestamp, track);
  handle.Release();
}

void WriteTaskPostedFrom(TraceEventRecord& record, const PendingTask& task) {
  TraceEventRecord* const location = record.BeginNested(TraceEventRecord::kTaskPostedFromField);
  location->AppendText(TraceEventRecord::kFunctionNameField, task.posted_from.function_name());
  location->AppendText(TraceEventRecord::kFileNameField, task.posted_from.file_name());
  location->AppendUint(TraceEventRecord::kLineField,
                       static_cast<uint64_t>(task.posted_from.line_number()));
}

TraceEventHandle::TraceEventHandle() = default;
TraceEventHandle::TraceEventHandle(std::unique_ptr<RecordedTraceEvent> event)
    : event_(std::move(event)) {}
TraceEventHandle::TraceEventHandle(TraceEventHandle&&) noexcept = default;

TraceEventHandle& TraceEventHandle::operator=(TraceEventHandle&& other) noexcept {
  if (this != &other) {
    Release();
    event_ = std::move(other.event_);
  }
  return *this;
}

TraceEventHandle::~TraceEventHandle() { Release(); }

void TraceEventHandle::Release() {
  if (event_ == nullptr) return;
  std::unique_ptr<RecordedTraceEvent> event = std::move(event_);
  Deliver(std::move(*event));
}

TraceEventRecord::Field::Field(uint32_t number, FieldType type) : number(number), type(type) {}

TraceEventRecord::Field::Field(const Field& other)
    : number(other.number),
      type(other.type),
      value(other.value),
      text(other.text),
      nested(other.nested ? std::make_unique<TraceEventRecord>(*other.nested) : nullptr) {}

TraceEventRecord::Field& TraceEventRecord::Field::operator=(const Field& other) {
  if (this != &other) *this = Field(other);
  return *this;
}

TraceEventRecord::Field::Field(Field&&) noexcept = default;
TraceEventRecord::Field& TraceEventRecord::Field::operator=(Field&&) noexcept = default;
TraceEventRecord::Field::~Field() = default;

TraceEventRecord::TraceEventRecord() = default;
TraceEventRecord::TraceEventRecord(const TraceEventRecord& other) = default;
TraceEventRecord& TraceEventRecord::operator=(const TraceEventRecord& other) = default;
TraceEventRecord::TraceEventRecord(TraceEventRecord&&) noexcept = default;
TraceEventRecord& TraceEventRecord::operator=(TraceEventRecord&&) noexcept = default;
TraceEventRecord::~TraceEventRecord() = default;

TraceEventRecord* TraceEventRecord::BeginNested(uint32_t field) {
  Field& entry = fields_.emplace_back(field, FieldType::kNested);
  entry.nested = std::make_unique<TraceEventRecord>();
  return entry.nested.get();
}

void TraceEventRecord::AppendUint(uint32_t field, uint64_t value) {
  fields_.emplace_back(field, FieldType::kUint).value = value;
}

void TraceEventRecord::AppendInt(uint32_t field, int64_t value) {
  fields_.emplace_back(field, FieldType::kInt).value = static_cast<uint64_t>(value);
}

void TraceEventRecord::AppendFixed64(uint32_t field, uint64_t value) {
  fields_.emplace_back(field, FieldType::kFixed64).value = value;
}

void TraceEventRecord::AppendText(uint32_t field, const char* text) {
  Field& entry = fields_.emplace_back(field, FieldType::kText);
  if (text != nullptr) entry.text = text;
}

const TraceEventRecord::Field* TraceEventRecord::Find(uint32_t number) const {
  for (const Field& field : fields_) {
    if (field.number == number) return &field;
  }
  return nullptr;
}

const TraceEventRecord* TraceEventRecord::FindNested(uint32_t number) const {
  for (const Field& field : fields_) {
    if (field.number == number && field.type == FieldType::kNested) return field.nested.get();
  }
  return nullptr;
}

std::vector<uint64_t> TraceEventRecord::Values(uint32_t number) const {
  std::vector<uint64_t> values;
  for (const Field& field : fields_) {
    if (field.number != number) continue;
    if (field.type == FieldType::kText || field.type == FieldType::kNested) continue;
    values.push_back(field.value);
  }
  return values;
}

}  // namespace base
