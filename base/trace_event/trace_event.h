// What trace points use besides `TraceLog::AddTraceEvent`: the typed
// ("track") events, whose fields the caller writes into an event record
// through a `TraceEventHandle`, and the process-wide hooks behind them.
//
// Typed events reach a consumer only through the process-wide track-event
// hook; nothing in production installs one, so `AddTraceEventViaOverride`
// hands out empty handles and callers write nothing.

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
class TraceEvent;

// A track of its own for events that do not belong to the emitting thread's
// track: an id and the id of the track it hangs under.
struct TraceTrack {
  uint64_t id = 0;
  uint64_t parent_id = 0;

  friend bool operator==(const TraceTrack&, const TraceTrack&) = default;
};

// The typed record of one event, filled field by field by the caller.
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

// The typed part of a track event as a packet-writer value: its record and
// the track it is on (none: the emitting thread's).
class TrackEventPacket : public TracePacketValue {
 public:
  TrackEventPacket();
  ~TrackEventPacket() override;

  TraceEventRecord record;
  std::optional<TraceTrack> track;
};

// The event context of `TraceLog::AddTraceEventViaOverride`: empty when
// nothing consumes typed events, else the event whose typed fields the
// caller still adds. `Release` (or destruction) completes the event.
class TraceEventHandle {
 public:
  // What a track-event hook hands out for one event; destroying it
  // completes the event.
  class Context {
   public:
    virtual ~Context() = default;
    virtual TraceEventRecord* record() = 0;
  };

  TraceEventHandle();
  explicit TraceEventHandle(std::unique_ptr<Context> context);
  TraceEventHandle(TraceEventHandle&&) noexcept;
  TraceEventHandle& operator=(TraceEventHandle&&) noexcept;
  ~TraceEventHandle();

  explicit operator bool() const { return context_ != nullptr; }
  // The record to add fields to; only on a non-empty handle.
  TraceEventRecord* record() { return context_->record(); }
  // Completes the event; the handle is empty afterwards.
  void Release();

 private:
  std::unique_ptr<Context> context_;
};

// The process-wide hooks of the typed road. The track-event hook gets each
// accepted typed event, built on the caller's stack, and the track it was
// given (or null); the end-of-event hook is what `InvokeEventEndHook` calls.
using TrackEventHook = TraceEventHandle (*)(TraceEvent* event, const TraceTrack* track);
using EventEndHook = void (*)();
// Each returns the hook installed before.
TrackEventHook SetTrackEventHook(TrackEventHook hook);
EventEndHook SetEventEndHook(EventEndHook hook);

// Calls the end-of-event hook when one is installed.
void InvokeEventEndHook();

// The per-sequence state of the typed road: the tracks already described.
struct TraceIncrementalState {
  TraceIncrementalState();
  ~TraceIncrementalState();

  // Sorted, without duplicates.
  std::vector<uint64_t> seen_tracks;
};

// Enters `track_id` into `state`; true when it was new.
bool AddSeenTrack(uint64_t track_id, TraceIncrementalState* state);

// Emits the end ('E') of the slice open on `track`, at `timestamp`.
void EmitTrackEndEvent(const TraceCategory* category, MonotonicTime timestamp, TraceTrack track);

// Writes where `task` was posted from into `record`.
void WriteTaskPostedFrom(TraceEventRecord& record, const PendingTask& task);

// Emits one typed instant event, calling `writer(TraceEventRecord&)` to add
// the caller's fields when something consumes it.
template <typename ArgumentWriter>
void EmitInstantTraceEvent(const TraceCategory* category, const char* name,
                           ArgumentWriter&& writer) {
  TraceEventHandle event = TraceLog::AddTraceEventViaOverride(TraceLog::kPhaseInstant, category,
                                                              name, nullptr, 0, false);
  if (event) writer(*event.record());
}

namespace internal {

extern std::atomic<uint64_t> g_trace_id_mask;

}  // namespace internal

// XORed into every flow and track id so that ids of different processes do
// not collide; nothing here sets it, so it is 0.
inline uint64_t TraceIdMask() { return internal::g_trace_id_mask.load(std::memory_order_relaxed); }

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_H_
