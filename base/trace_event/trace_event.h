// The entry points that emit trace events.
//
// Callers test their category's state byte first and call these only when it
// is non-zero. No exporting backend exists yet: categories are enabled only
// by a test's `TraceRecorderForTesting`, which collects what these emit.

#ifndef BASE_TRACE_EVENT_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/time/time.h"
#include "base/trace_event/trace_arguments.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_log.h"

namespace base {

struct PendingTask;

// Identifies an added event, to close a complete event later.
struct TraceEventId {
  uint64_t value = 0;
};

// A track of its own for events that do not belong to the emitting thread's
// track: an id and the id of the track it hangs under.
struct TraceTrack {
  uint64_t id = 0;
  uint64_t parent_id = 0;

  friend bool operator==(const TraceTrack&, const TraceTrack&) = default;
};

// The typed record of one event, filled field by field by the caller's
// argument writer.
class TraceEventRecord {
 public:
  // Flow ids the event starts or continues, and ids it terminates.
  static constexpr uint32_t kFlowIdsField = 47;
  static constexpr uint32_t kTerminatingFlowIdsField = 48;
  // Nested record of a task's posting location: function name (1), file
  // name (2) and line (3).
  static constexpr uint32_t kTaskPostedFromField = 5;
  static constexpr uint32_t kFunctionNameField = 1;
  static constexpr uint32_t kFileNameField = 2;
  static constexpr uint32_t kLineField = 3;

  enum class FieldType : uint8_t { kUint, kInt, kFixed64, kText, kNested };

  struct Field {
    Field(uint32_t number, FieldType type);
    Field(const Field& other);
    Field& operator=(const Field& other);
    Field(Field&&) noexcept;
    Field& operator=(Field&&) noexcept;
    ~Field();

    uint32_t number;
    FieldType type;
    // kUint and kFixed64 values; kInt values as their two's complement.
    uint64_t value = 0;
    std::string text;
    std::unique_ptr<TraceEventRecord> nested;
  };

  TraceEventRecord();
  // Deep copies: nested records are copied too.
  TraceEventRecord(const TraceEventRecord& other);
  TraceEventRecord& operator=(const TraceEventRecord& other);
  TraceEventRecord(TraceEventRecord&&) noexcept;
  TraceEventRecord& operator=(TraceEventRecord&&) noexcept;
  ~TraceEventRecord();

  // Begins a nested record under `field`. The pointer stays valid as long as
  // this record; fields written to it after this record's next field still
  // land in it.
  TraceEventRecord* BeginNested(uint32_t field);
  void AppendUint(uint32_t field, uint64_t value);
  void AppendInt(uint32_t field, int64_t value);
  void AppendFixed64(uint32_t field, uint64_t value);
  void AppendText(uint32_t field, const char* text);

  // Every field in the order written.
  const std::vector<Field>& fields() const { return fields_; }
  // The first field numbered `number`, or null.
  const Field* Find(uint32_t number) const;
  // The first nested record numbered `number`, or null.
  const TraceEventRecord* FindNested(uint32_t number) const;
  // The values of every integer or fixed 64-bit field numbered `number`.
  std::vector<uint64_t> Values(uint32_t number) const;

 private:
  std::vector<Field> fields_;
};

// One event as the entry points hand it to a collecting sink.
struct RecordedTraceEvent {
  struct Argument {
    std::string name;
    TraceEventArguments::Type type = TraceEventArguments::Type::kNone;
    // kInt and kUint values, the integer as its two's complement.
    uint64_t integer = 0;
    double real = 0;
    // kText values, and owned values in their trace format.
    std::string text;
  };

  char phase = 0;
  std::string category;
  std::string name;
  std::optional<uint64_t> id;
  uint32_t flags = 0;
  uint32_t thread_id = 0;
  MonotonicTime timestamp;
  // Set for events on an explicit track.
  std::optional<TraceTrack> track;
  std::vector<Argument> arguments;
  // The typed fields the caller's writer added.
  TraceEventRecord record;
  // For a complete event ('X'): when `TraceLog::UpdateTraceEventDuration`
  // closed it.
  std::optional<MonotonicTime> end_timestamp;
};

namespace internal {

// Where the entry points deliver events while a collector is installed.
// Called from any thread; the entry points serialise delivery with
// installation, so a sink is never called after `SetTraceEventSink(nullptr)`
// returned.
class TraceEventSink {
 public:
  virtual ~TraceEventSink() = default;
  virtual TraceEventId AddEvent(RecordedTraceEvent&& event) = 0;
  virtual void CloseEvent(TraceEventId event, MonotonicTime end) = 0;
};

// Installs `sink` (or none); returns the one installed before.
TraceEventSink* SetTraceEventSink(TraceEventSink* sink);

}  // namespace internal

// The event context of `TraceLog::AddTraceEventViaOverride`: empty when
// nothing records, else the event whose typed fields the caller still adds.
// `Release` (or destruction) completes the event.
class TraceEventHandle {
 public:
  TraceEventHandle();
  explicit TraceEventHandle(std::unique_ptr<RecordedTraceEvent> event);
  TraceEventHandle(TraceEventHandle&&) noexcept;
  TraceEventHandle& operator=(TraceEventHandle&&) noexcept;
  ~TraceEventHandle();

  explicit operator bool() const { return event_ != nullptr; }
  // The record to add fields to; only on a non-empty handle.
  TraceEventRecord* record() { return &event_->record; }
  // Completes the event; the handle is empty afterwards.
  void Release();

 private:
  std::unique_ptr<RecordedTraceEvent> event_;
};

// Emits the end ('E') of the slice open on `track`, at `timestamp`.
void EmitTrackEndEvent(const TraceCategory* category, MonotonicTime timestamp, TraceTrack track);

// Writes where `task` was posted from into `record`.
void WriteTaskPostedFrom(TraceEventRecord& record, const PendingTask& task);

namespace internal {

using TraceRecordWriter = void (*)(TraceEventRecord& record, void* context);
void EmitInstantTraceEvent(const TraceCategory* category, const char* name,
                           TraceRecordWriter writer, void* context);

}  // namespace internal

// Emits one typed instant event, calling `writer(TraceEventRecord&)` to add
// the caller's fields.
template <typename ArgumentWriter>
void EmitInstantTraceEvent(const TraceCategory* category, const char* name,
                           ArgumentWriter&& writer) {
  using Writer = std::remove_reference_t<ArgumentWriter>;
  internal::EmitInstantTraceEvent(
      category, name,
      [](TraceEventRecord& record, void* context) { (*static_cast<Writer*>(context))(record); },
      const_cast<std::remove_const_t<Writer>*>(&writer));
}

namespace internal {

extern std::atomic<uint64_t> g_trace_id_mask;

}  // namespace internal

// XORed into every flow and track id so that ids of different processes do
// not collide; nothing here sets it, so it is 0.
inline uint64_t TraceIdMask() { return internal::g_trace_id_mask.load(std::memory_order_relaxed); }

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_H_
