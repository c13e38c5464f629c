/*
 * Accumulates, for each kind of tracing object, an object count and allocated and resident byte
 * totals. It merges these totals across records and writes one allocator dump per kind that has
 * allocated bytes.
 */
#include "base/trace_event/trace_event_memory_overhead.h"

#include "base/check.h"
#include "base/trace_event/process_memory_dump.h"

namespace base {
namespace {

// Indexed by ObjectType value, so the entries must stay in the enum's order.
constexpr const char* kObjectTypeNames[TraceEventMemoryOverhead::kLast + 1] = {
    "(Other)",
    "TraceBuffer",
    "TraceBufferChunk",
    "TraceEvent",
    "TraceEvent(Unused)",
    "TracedValue",
    "ConvertableToTraceFormat",
    "AllocationRegister",
    "TypeNameDeduplicator",
    "StackFrameDeduplicator",
    "std::string",
    "base::Value",
    "TraceEventMemoryOverhead",
    "FrameMetrics",
};

}  // namespace

void TraceEventMemoryOverhead::Add(ObjectType type, size_t allocated_bytes, size_t resident_bytes) {
  Usage& usage = usage_[type];
  // Each call counts one object, even when both byte counts are 0.
  ++usage.count;
  usage.allocated += allocated_bytes;
  usage.resident += resident_bytes;
}

void TraceEventMemoryOverhead::Update(const TraceEventMemoryOverhead& other) {
  // Walks every kind from 0 through kLast inclusive.
  for (uint32_t type = 0; type <= kLast; ++type) {
    usage_[type].count += other.usage_[type].count;
    usage_[type].allocated += other.usage_[type].allocated;
    usage_[type].resident += other.usage_[type].resident;
  }
}

// usage_ is an inline array, so sizeof covers every counter this record holds.
void TraceEventMemoryOverhead::AddSelf() { Add(kTraceEventMemoryOverhead, sizeof(*this)); }

const TraceEventMemoryOverhead::Usage& TraceEventMemoryOverhead::At(uint32_t type) const {
  CHECK_LE(type, static_cast<uint32_t>(kLast));
  return usage_[type];
}

size_t TraceEventMemoryOverhead::GetCount(uint32_t type) const { return At(type).count; }
size_t TraceEventMemoryOverhead::GetAllocated(uint32_t type) const { return At(type).allocated; }
size_t TraceEventMemoryOverhead::GetResident(uint32_t type) const { return At(type).resident; }

const char* TraceEventMemoryOverhead::ObjectTypeName(uint32_t type) {
  // Uses the same bound as At, so a kind above kLast traps instead of reading past the table.
  CHECK_LE(type, static_cast<uint32_t>(kLast));
  return kObjectTypeNames[type];
}

void TraceEventMemoryOverhead::DumpInto(const char* base_name, ProcessMemoryDump* dump) const {
  for (uint32_t type = 0; type <= kLast; ++type) {
    const Usage& usage = usage_[type];
    // A kind with objects but no allocated bytes produces no dump. Otherwise, with base_name
    // "tracing", kTraceEvent is dumped as "tracing/TraceEvent".
    if (usage.allocated == 0) continue;
    MemoryAllocatorDump* const allocator_dump =
        dump->CreateAllocatorDump(std::string(base_name) + "/" + kObjectTypeNames[type]);
    allocator_dump->AddScalar("size", "bytes", usage.allocated);
    allocator_dump->AddScalar("resident_size", "bytes", usage.resident);
    allocator_dump->AddScalar("object_count", "objects", usage.count);
  }
}

}  // namespace base
