/*
 * Implements the typed-event helpers: ending a slice on a separate track, writing a task's posting
 * location, remembering which track ids a sequence has already described, and the event-record
 * container. A TraceEventHandle owns the hook's Context and completes the event by destroying it,
 * so each way of dropping the handle (Release, reassignment, destruction) finishes the event. A
 * record keeps its fields in write order in a vector, and nested records live on the heap so that
 * pointers handed out by BeginNested survive later appends.
 */
#include "base/trace_event/trace_event.h"

#include <algorithm>
#include <utility>

#include "base/task/pending_task.h"

namespace base {

namespace internal {

// Being constinit with 0, the mask holds its value before any static initializer could read it
// through TraceIdMask.
constinit std::atomic<uint64_t> g_trace_id_mask{0};

}  // namespace internal

void EmitTrackEndEvent(const TraceCategory* category, MonotonicTime timestamp, TraceTrack track) {
  // Passes no name, the explicit timestamp and the track, then releases the handle at once, so the
  // end event is completed without any typed fields of its own.
  TraceLog::AddTraceEventViaOverride(TraceLog::kPhaseEnd, category, nullptr, &timestamp, 0, false,
                                     &track)
      .Release();
}

void WriteTaskPostedFrom(TraceEventRecord& record, const PendingTask& task) {
  TraceEventRecord* const location = record.BeginNested(TraceEventRecord::kTaskPostedFromField);
  // These fields land in the nested record, not in `record`. A null function or file name still
  // adds an empty text field, because AppendText keeps the field and only skips the assignment.
  location->AppendText(TraceEventRecord::kFunctionNameField, task.posted_from.function_name());
  location->AppendText(TraceEventRecord::kFileNameField, task.posted_from.file_name());
  location->AppendUint(TraceEventRecord::kLineField,
                       static_cast<uint64_t>(task.posted_from.line_number()));
}

TraceIncrementalState::TraceIncrementalState() = default;
TraceIncrementalState::~TraceIncrementalState() = default;

bool AddSeenTrack(uint64_t track_id, TraceIncrementalState* state) {
  std::vector<uint64_t>& seen = state->seen_tracks;
  // Binary search keeps the list sorted without duplicates. Example: with {3, 7}, adding 5 finds 7
  // and inserts before it, giving {3, 5, 7} and true; adding 7 again finds it and returns false.
  const auto it = std::lower_bound(seen.begin(), seen.end(), track_id);
  if (it != seen.end() && *it == track_id) return false;
  seen.insert(it, track_id);
  return true;
}

TrackEventPacket::TrackEventPacket() = default;
TrackEventPacket::~TrackEventPacket() = default;

TraceEventHandle::TraceEventHandle() = default;
TraceEventHandle::TraceEventHandle(std::unique_ptr<Context> context)
    : context_(std::move(context)) {}
TraceEventHandle::TraceEventHandle(TraceEventHandle&&) noexcept = default;

TraceEventHandle& TraceEventHandle::operator=(TraceEventHandle&& other) noexcept {
  if (this != &other) {
    // The handle's current event is completed before it takes over the other's, so no event is
    // dropped unfinished. The self-check keeps a self-move from completing the handle's own event.
    Release();
    context_ = std::move(other.context_);
  }
  return *this;
}

// A handle dropped without Release still completes its event here.
TraceEventHandle::~TraceEventHandle() { Release(); }

void TraceEventHandle::Release() { context_.reset(); }

TraceEventRecord::Field::Field(uint32_t number, FieldType type) : number(number), type(type) {}

// A nested field gets a freshly allocated copy of its record, which in turn copies its own fields,
// so the copy is deep at every level.
TraceEventRecord::Field::Field(const Field& other)
    : number(other.number),
      type(other.type),
      value(other.value),
      text(other.text),
      nested(other.nested ? std::make_unique<TraceEventRecord>(*other.nested) : nullptr) {}

TraceEventRecord::Field& TraceEventRecord::Field::operator=(const Field& other) {
  // The full copy is built before anything is assigned, so a copy that throws leaves this field
  // unchanged.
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
  // The nested record is heap-allocated and owned by the field. When fields_ grows, the Field
  // moves but the record does not, which is why the returned pointer stays usable.
  Field& entry = fields_.emplace_back(field, FieldType::kNested);
  entry.nested = std::make_unique<TraceEventRecord>();
  return entry.nested.get();
}

void TraceEventRecord::AppendUint(uint32_t field, uint64_t value) {
  fields_.emplace_back(field, FieldType::kUint).value = value;
}

void TraceEventRecord::AppendInt(uint32_t field, int64_t value) {
  // Stored as two's complement: -1 becomes 0xFFFFFFFFFFFFFFFF, and Values returns it in that form.
  fields_.emplace_back(field, FieldType::kInt).value = static_cast<uint64_t>(value);
}

void TraceEventRecord::AppendFixed64(uint32_t field, uint64_t value) {
  fields_.emplace_back(field, FieldType::kFixed64).value = value;
}

void TraceEventRecord::AppendText(uint32_t field, const char* text) {
  Field& entry = fields_.emplace_back(field, FieldType::kText);
  // A null text leaves the field's text empty rather than copying from null.
  if (text != nullptr) entry.text = text;
}

// Returns a pointer into fields_, which a later append or BeginNested may invalidate by growing
// the vector.
const TraceEventRecord::Field* TraceEventRecord::Find(uint32_t number) const {
  for (const Field& field : fields_) {
    if (field.number == number) return &field;
  }
  return nullptr;
}

const TraceEventRecord* TraceEventRecord::FindNested(uint32_t number) const {
  for (const Field& field : fields_) {
    // Fields with the same number that are not nested are skipped, so a number reused for a scalar
    // does not hide a nested record.
    if (field.number == number && field.type == FieldType::kNested) return field.nested.get();
  }
  return nullptr;
}

std::vector<uint64_t> TraceEventRecord::Values(uint32_t number) const {
  std::vector<uint64_t> values;
  for (const Field& field : fields_) {
    if (field.number != number) continue;
    // Text and nested fields carry no value. kUint, kInt and kFixed64 fields are all returned as
    // their raw 64-bit value.
    if (field.type == FieldType::kText || field.type == FieldType::kNested) continue;
    values.push_back(field.value);
  }
  return values;
}

}  // namespace base
