// The entry points that emit trace events.
//
// Callers test their category's state byte first and call these only when it
// is non-zero. No tracing backend exists yet and no category is ever enabled,
// so the entry points record nothing.

#ifndef BASE_TRACE_EVENT_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/time/time.h"
#include "base/trace_event/trace_category.h"

namespace base {

// A trace argument value that the event takes ownership of and converts to
// text only when the event is exported.
class TraceArgumentValue {
 public:
  virtual ~TraceArgumentValue() = default;
  virtual void AppendAsTraceFormat(std::string* out) const = 0;
};

// Up to two named arguments of one trace event.
class TraceEventArguments {
 public:
  enum class Type : uint8_t { kNone, kInt, kUint, kDouble, kText, kOwned };

  TraceEventArguments() = default;
  ~TraceEventArguments() { Reset(); }

  TraceEventArguments(const TraceEventArguments&) = delete;
  TraceEventArguments& operator=(const TraceEventArguments&) = delete;

  // Each adds one argument; a third is ignored. `name` and `text` must be
  // static texts.
  void AddInt(const char* name, int64_t value);
  void AddUint(const char* name, uint64_t value);
  void AddDouble(const char* name, double value);
  void AddText(const char* name, const char* text);
  void AddOwned(const char* name, std::unique_ptr<TraceArgumentValue> value);

  int size() const { return size_; }
  const char* name(int index) const { return arguments_[index].name; }
  Type type(int index) const { return arguments_[index].type; }

  // Destroys the owned argument values; called after the event is added.
  void Reset();

 private:
  struct Argument {
    const char* name = nullptr;
    Type type = Type::kNone;
    union {
      int64_t as_int;
      uint64_t as_uint;
      double as_double;
      const char* as_text;
      TraceArgumentValue* as_owned;
    };
  };

  Argument* Next(const char* name, Type type);

  Argument arguments_[2];
  int size_ = 0;
};

// Identifies an added event, to close a complete event later.
struct TraceEventId {
  uint64_t value = 0;
};

class TraceLog {
 public:
  // Phases of `AddTraceEvent`.
  static constexpr char kPhaseInstant = 'I';
  static constexpr char kPhaseBegin = 'B';
  static constexpr char kPhaseEnd = 'E';
  static constexpr char kPhaseComplete = 'X';
  static constexpr char kPhaseCounter = 'C';
  static constexpr char kPhaseObjectCreated = 'N';
  static constexpr char kPhaseObjectSnapshot = 'O';
  static constexpr char kPhaseObjectDeleted = 'D';
  // Flag of a thread-scoped instant event.
  static constexpr uint32_t kFlagScopeThread = 8;

  TraceLog() = delete;

  // Records one event when `category` is enabled; does nothing otherwise.
  static TraceEventId AddTraceEvent(char phase, const TraceCategory* category, const char* name,
                                    std::optional<uint64_t> id, uint32_t flags, uint32_t thread_id,
                                    MonotonicTime timestamp, TraceEventArguments* arguments);
  // Closes a complete event; nothing when tracing stopped meanwhile.
  static void UpdateTraceEventDuration(const TraceCategory* category, const char* name,
                                       TraceEventId event);
};

// The typed record of one event, filled field by field by the caller's
// argument writer.
class TraceEventRecord {
 public:
  // Flow ids the event starts or continues, and ids it terminates.
  static constexpr uint32_t kFlowIdsField = 47;
  static constexpr uint32_t kTerminatingFlowIdsField = 48;

  TraceEventRecord() = default;
  TraceEventRecord(const TraceEventRecord&) = delete;
  TraceEventRecord& operator=(const TraceEventRecord&) = delete;

  // Begins a nested record under `field`; it is complete when the next field
  // of this record is written.
  TraceEventRecord* BeginNested(uint32_t field);
  void AppendUint(uint32_t field, uint64_t value);
  void AppendInt(uint32_t field, int64_t value);
  void AppendFixed64(uint32_t field, uint64_t value);
  void AppendText(uint32_t field, const char* text);
};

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
