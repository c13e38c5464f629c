// What tracing's own records cost, by kind, for memory dumps.

#ifndef BASE_TRACE_EVENT_TRACE_EVENT_MEMORY_OVERHEAD_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_MEMORY_OVERHEAD_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

class ProcessMemoryDump;

class TraceEventMemoryOverhead {
 public:
  enum ObjectType : uint32_t {
    kOther = 0,
    kTraceBuffer = 1,
    kTraceBufferChunk = 2,
    kTraceEvent = 3,
    kUnusedTraceEvent = 4,
    kTracedValue = 5,
    kConvertableToTraceFormat = 6,
    kHeapProfilerAllocationRegister = 7,
    kHeapProfilerTypeNameDeduplicator = 8,
    kHeapProfilerStackFrameDeduplicator = 9,
    kStdString = 10,
    kBaseValue = 11,
    kTraceEventMemoryOverhead = 12,
    kFrameMetrics = 13,
    kLast = kFrameMetrics,
  };

  TraceEventMemoryOverhead() = default;

  // One object of `type` whose bytes count as allocated and resident.
  void Add(ObjectType type, size_t bytes) { Add(type, bytes, bytes); }
  void Add(ObjectType type, size_t allocated_bytes, size_t resident_bytes);
  // Adds `other`'s counters kind by kind.
  void Update(const TraceEventMemoryOverhead& other);
  // One object of kind kTraceEventMemoryOverhead: this record.
  void AddSelf();

  // Traps for a kind above kLast.
  size_t GetCount(uint32_t type) const;
  size_t GetAllocated(uint32_t type) const;
  size_t GetResident(uint32_t type) const;

  // One dump "<base_name>/<kind name>" per kind with allocated bytes, with
  // "size" and "resident_size" in bytes and "object_count" in objects.
  void DumpInto(const char* base_name, ProcessMemoryDump* dump) const;

  static const char* ObjectTypeName(uint32_t type);

 private:
  struct Usage {
    uint64_t count = 0;
    uint64_t allocated = 0;
    uint64_t resident = 0;
  };

  const Usage& At(uint32_t type) const;

  Usage usage_[kLast + 1];
};

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_MEMORY_OVERHEAD_H_
