/*
 * Builds, moves, resets and describes a trace event. Construction and the argument-taking Reset
 * both clear the event and refill it, moving the caller's arguments in and copying strings into
 * the event's own storage, where name and scope may then point. A move hands storage and arguments
 * to the target and leaves the source as an empty event.
 */
#include "base/trace_event/trace_event_impl.h"

#include <utility>

#include "base/time/time.h"
#include "base/trace_event/trace_category.h"
#include "base/trace_event/trace_event_memory_overhead.h"

namespace base {

TraceEvent::TraceEvent(int32_t thread_id, int64_t timestamp, int64_t thread_timestamp, char phase,
                       const TraceCategory* category, const char* name, const char* scope,
                       uint64_t id, uint64_t bind_id, TraceEventArguments* arguments,
                       uint32_t flags) {
  Reset(thread_id, timestamp, thread_timestamp, phase, category, name, scope, id, bind_id,
        arguments, flags);
}

// The members start at their defaults, so the move assignment works on a fully formed target.
TraceEvent::TraceEvent(TraceEvent&& other) noexcept { *this = std::move(other); }

TraceEvent& TraceEvent::operator=(TraceEvent&& other) noexcept {
  if (this == &other) return *this;
  timestamp_ = other.timestamp_;
  thread_timestamp_ = other.thread_timestamp_;
  duration_ = other.duration_;
  thread_duration_ = other.thread_duration_;
  scope_ = other.scope_;
  id_ = other.id_;
  category_ = other.category_;
  name_ = other.name_;
  // The block moves with its pointers, which stay valid.
  string_storage_ = std::move(other.string_storage_);
  args_.MoveFrom(std::move(other.args_));
  thread_id_ = other.thread_id_;
  flags_ = other.flags_;
  bind_id_ = other.bind_id_;
  phase_ = other.phase_;
  // Leaves the source as an empty event with no arguments or strings, ready for reuse or
  // destruction.
  other.Reset();
  return *this;
}

TraceEvent::~TraceEvent() = default;

void TraceEvent::AddMemoryOverhead(TraceEventMemoryOverhead* overhead) const {
  overhead->Add(TraceEventMemoryOverhead::kTraceEvent, string_storage_.EstimateMemoryUsage());
  for (int i = 0; i < args_.size(); ++i) {
    // Only convertable arguments own memory of their own, and each reports it itself.
    if (args_.type(i) == TraceEventArguments::Type::kConvertable) {
      args_.value(i).as_convertable->AddMemoryOverhead(overhead);
    }
  }
}

void TraceEvent::Reset() {
  timestamp_ = 0;
  thread_timestamp_ = 0;
  duration_ = -1;
  thread_duration_ = 0;
  scope_ = nullptr;
  id_ = 0;
  category_ = nullptr;
  name_ = nullptr;
  // name_ and scope_ are cleared above because they may point into this storage.
  string_storage_.Reset(0);
  args_.Reset();
  thread_id_ = 0;
  flags_ = 0;
  bind_id_ = 0;
  phase_ = 'B';
}

void TraceEvent::Reset(int32_t thread_id, int64_t timestamp, int64_t thread_timestamp, char phase,
                       const TraceCategory* category, const char* name, const char* scope,
                       uint64_t id, uint64_t bind_id, TraceEventArguments* arguments,
                       uint32_t flags) {
  // Clearing first ensures no argument, string or field of the previous event survives the refill.
  Reset();
  timestamp_ = timestamp;
  thread_timestamp_ = thread_timestamp;
  scope_ = scope;
  id_ = id;
  category_ = category;
  name_ = name;
  thread_id_ = thread_id;
  flags_ = flags;
  bind_id_ = bind_id;
  phase_ = phase;
  // A null argument pointer leaves the event with no arguments.
  if (arguments != nullptr) args_.MoveFrom(std::move(*arguments));
  // Runs after the arguments are moved in, so their strings are copied as well. It may repoint
  // name_ and scope_ into string_storage_.
  args_.CopyStringsTo(&string_storage_, (flags & kFlagCopy) != 0, &name_, &scope_);
}

void TraceEvent::UpdateDuration(int64_t end, int64_t thread_end) {
  duration_ = (MonotonicTime::FromInternalValue(end) - MonotonicTime::FromInternalValue(timestamp_))
                  .InMicroseconds();
  // A thread timestamp of 0 means none was taken, and thread_duration_ keeps the 0 it got from
  // Reset.
  if (thread_timestamp_ != 0) {
    thread_duration_ = (ThreadCpuTime::FromInternalValue(thread_end) -
                        ThreadCpuTime::FromInternalValue(thread_timestamp_))
                           .InMicroseconds();
  }
}

void TraceEvent::AppendPrettyPrinted(std::string* out) const {
  if (name_ != nullptr) out->append(name_);
  out->push_back('[');
  if (category_ != nullptr) out->append(category_->name());
  out->push_back(']');
  // An event without a named first argument prints only "Name[cat]", with no braces.
  if (args_.size() == 0 || args_.name(0) == nullptr) return;
  out->append(", {");
  // Printing stops at the first unnamed argument, so arguments after it are left out.
  for (int i = 0; i < args_.size() && args_.name(i) != nullptr; ++i) {
    if (i > 0) out->append(", ");
    out->append(args_.name(i));
    out->push_back(':');
    TraceValue::AppendAsJson(args_.value(i), args_.type(i), out);
  }
  out->push_back('}');
}

}  // namespace base
