// One recorded trace event, as the trace log keeps it in its buffers and
// offers it to event filters.

#ifndef BASE_TRACE_EVENT_TRACE_EVENT_IMPL_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_IMPL_H_

#include <cstdint>
#include <string>

#include "base/trace_event/trace_arguments.h"

namespace base {

class TraceCategory;
class TraceEventMemoryOverhead;

class TraceEvent {
 public:
  // Flags the trace log interprets; other bits are kept as given.
  static constexpr uint32_t kFlagCopy = 0x01;
  static constexpr uint32_t kFlagExplicitTimestamp = 0x10;
  static constexpr uint32_t kFlagFlowIn = 0x80;
  static constexpr uint32_t kFlagFlowOut = 0x100;
  static constexpr uint32_t kFlagHasProcessId = 0x400;
  static constexpr uint32_t kFlagMangleId = 0x800;

  // An empty event: everything 0 but duration -1 and phase 'B'.
  TraceEvent() = default;
  // Takes the arguments' values; with kFlagCopy copies every string the
  // event refers to, otherwise only kCopyString values.
  TraceEvent(int32_t thread_id, int64_t timestamp, int64_t thread_timestamp, char phase,
             const TraceCategory* category, const char* name, const char* scope, uint64_t id,
             uint64_t bind_id, TraceEventArguments* arguments, uint32_t flags);
  TraceEvent(TraceEvent&& other) noexcept;
  TraceEvent& operator=(TraceEvent&& other) noexcept;
  TraceEvent(const TraceEvent&) = delete;
  TraceEvent& operator=(const TraceEvent&) = delete;
  ~TraceEvent();

  // Adds one kTraceEvent object of the copied strings' bytes, and what each
  // convertable argument costs.
  void AddMemoryOverhead(TraceEventMemoryOverhead* overhead) const;

  // Empties the event, dropping its arguments and strings.
  void Reset();
  // Refills the event as the constructor does.
  void Reset(int32_t thread_id, int64_t timestamp, int64_t thread_timestamp, char phase,
             const TraceCategory* category, const char* name, const char* scope, uint64_t id,
             uint64_t bind_id, TraceEventArguments* arguments, uint32_t flags);

  // Sets the duration from an end time, and the thread duration from a
  // thread end time when the event has a thread timestamp; saturating.
  void UpdateDuration(int64_t end, int64_t thread_end);
  // The name, "[category]" and the arguments as JSON: "Name[cat], {a:1}".
  void AppendPrettyPrinted(std::string* out) const;

  int64_t timestamp() const { return timestamp_; }
  int64_t thread_timestamp() const { return thread_timestamp_; }
  int64_t duration() const { return duration_; }
  int64_t thread_duration() const { return thread_duration_; }
  const char* scope() const { return scope_; }
  uint64_t id() const { return id_; }
  const TraceCategory* category() const { return category_; }
  const char* name() const { return name_; }
  const TraceEventArguments& arguments() const { return args_; }
  const TraceStringStorage& string_storage() const { return string_storage_; }
  int32_t thread_id() const { return thread_id_; }
  uint32_t flags() const { return flags_; }
  uint64_t bind_id() const { return bind_id_; }
  char phase() const { return phase_; }

 private:
  int64_t timestamp_ = 0;
  int64_t thread_timestamp_ = 0;
  int64_t duration_ = -1;
  int64_t thread_duration_ = 0;
  const char* scope_ = nullptr;
  uint64_t id_ = 0;
  const TraceCategory* category_ = nullptr;
  const char* name_ = nullptr;
  TraceStringStorage string_storage_;
  TraceEventArguments args_;
  int32_t thread_id_ = 0;
  uint32_t flags_ = 0;
  uint64_t bind_id_ = 0;
  char phase_ = 'B';
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_IMPL_H_
