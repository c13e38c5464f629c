#include "base/trace_event/trace_event.h"

namespace base {

namespace internal {

constinit std::atomic<uint64_t> g_trace_id_mask{0};

// With no backend there is nothing to write the fields into: the event is
// dropped before the writer runs.
void EmitInstantTraceEvent(const TraceCategory* /*category*/, const char* /*name*/,
                           TraceRecordWriter /*writer*/, void* /*context*/) {}

}  // namespace internal

TraceEventArguments::Argument* TraceEventArguments::Next(const char* name, Type type) {
  if (size_ == 2) return nullptr;
  Argument* argument = &arguments_[size_++];
  argument->name = name;
  argument->type = type;
  return argument;
}

void TraceEventArguments::AddInt(const char* name, int64_t value) {
  if (Argument* argument = Next(name, Type::kInt)) argument->as_int = value;
}

void TraceEventArguments::AddUint(const char* name, uint64_t value) {
  if (Argument* argument = Next(name, Type::kUint)) argument->as_uint = value;
}

void TraceEventArguments::AddDouble(const char* name, double value) {
  if (Argument* argument = Next(name, Type::kDouble)) argument->as_double = value;
}

void TraceEventArguments::AddText(const char* name, const char* text) {
  if (Argument* argument = Next(name, Type::kText)) argument->as_text = text;
}

void TraceEventArguments::AddOwned(const char* name, std::unique_ptr<TraceArgumentValue> value) {
  if (Argument* argument = Next(name, Type::kOwned)) argument->as_owned = value.release();
}

void TraceEventArguments::Reset() {
  for (int i = 0; i < size_; ++i) {
    if (arguments_[i].type == Type::kOwned) delete arguments_[i].as_owned;
    arguments_[i].type = Type::kNone;
  }
  size_ = 0;
}

TraceEventId TraceLog::AddTraceEvent(char /*phase*/, const TraceCategory* /*category*/,
                                     const char* /*name*/, std::optional<uint64_t> /*id*/,
                                     uint32_t /*flags*/, uint32_t /*thread_id*/,
                                     MonotonicTime /*timestamp*/,
                                     TraceEventArguments* /*arguments*/) {
  return TraceEventId();
}

void TraceLog::UpdateTraceEventDuration(const TraceCategory* /*category*/, const char* /*name*/,
                                        TraceEventId /*event*/) {}

TraceEventRecord* TraceEventRecord::BeginNested(uint32_t /*field*/) { return this; }
void TraceEventRecord::AppendUint(uint32_t /*field*/, uint64_t /*value*/) {}
void TraceEventRecord::AppendInt(uint32_t /*field*/, int64_t /*value*/) {}
void TraceEventRecord::AppendFixed64(uint32_t /*field*/, uint64_t /*value*/) {}
void TraceEventRecord::AppendText(uint32_t /*field*/, const char* /*text*/) {}

}  // namespace base
