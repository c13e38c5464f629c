// Where recorded trace events live: chunks of 64 event slots, handed out by
// the trace log's buffer (a ring that reuses its oldest chunks, or a vector
// that fills up) and found again through 64-bit slot handles.
//
// The buffers take no lock: the trace log calls them under its main lock.

#ifndef BASE_TRACE_EVENT_TRACE_BUFFER_H_
#define BASE_TRACE_EVENT_TRACE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/trace_event/trace_event_impl.h"
#include "base/trace_event/trace_event_memory_overhead.h"

namespace base {

// seq (bits 0-31), chunk index (bits 32-57) and slot position (bits 58-63)
// of one event. Sequence 0 names no event.
class TraceEventSlotHandle {
 public:
  static constexpr uint64_t kMaxChunkIndex = (uint64_t{1} << 26) - 1;

  static uint64_t Make(uint32_t seq, size_t chunk_index, size_t position) {
    return uint64_t{seq} | (uint64_t{chunk_index & kMaxChunkIndex} << 32) |
           (uint64_t{position & 63} << 58);
  }
  static uint32_t Seq(uint64_t handle) { return static_cast<uint32_t>(handle); }
  static size_t ChunkIndex(uint64_t handle) { return (handle >> 32) & kMaxChunkIndex; }
  static size_t Position(uint64_t handle) { return static_cast<size_t>(handle >> 58); }
};

class TraceBufferChunk {
 public:
  static constexpr size_t kTraceBufferChunkSize = 64;

  explicit TraceBufferChunk(uint32_t seq) : seq_(seq) {}
  TraceBufferChunk(const TraceBufferChunk&) = delete;
  TraceBufferChunk& operator=(const TraceBufferChunk&) = delete;
  ~TraceBufferChunk();

  // Empties every used slot and takes a new sequence number.
  void Reset(uint32_t new_seq);
  // The next free slot and its position; the chunk must not be full.
  TraceEvent* AddTraceEvent(size_t* position);
  bool IsFull() const { return size_ == kTraceBufferChunkSize; }

  uint32_t seq() const { return seq_; }
  size_t size() const { return size_; }
  TraceEvent* GetEventAt(size_t position) { return &events_[position]; }
  const TraceEvent* GetEventAt(size_t position) const { return &events_[position]; }

  // Counts the chunk's cost into `overhead`, remembering what it counted.
  void AddMemoryOverhead(TraceEventMemoryOverhead* overhead);

 private:
  size_t size_ = 0;
  std::unique_ptr<TraceEventMemoryOverhead> cached_overhead_;
  TraceEvent events_[kTraceBufferChunkSize];
  uint32_t seq_;
};

class TraceBuffer {
 public:
  virtual ~TraceBuffer() = default;

  // A chunk to write into and its index; none when the buffer has none to
  // give.
  virtual std::unique_ptr<TraceBufferChunk> TakeChunk(size_t* index) = 0;
  virtual void GiveBackChunk(size_t index, std::unique_ptr<TraceBufferChunk> chunk) = 0;
  virtual bool IsFull() const = 0;
  virtual size_t EventCount() const = 0;
  virtual size_t EventCapacity() const = 0;
  // The event a handle names, or null when its chunk is out, gone or reused.
  virtual TraceEvent* FindEvent(uint64_t handle) = 0;
  // The next chunk of an iteration over the held chunks, or null at the end.
  virtual const TraceBufferChunk* NextChunkForFlush() = 0;
  virtual void AddMemoryOverhead(TraceEventMemoryOverhead* overhead) = 0;

  static std::unique_ptr<TraceBuffer> CreateTraceBufferRingOf(size_t max_chunks);
  static std::unique_ptr<TraceBuffer> CreateTraceBufferVectorOf(size_t max_chunks);

 protected:
  // The event in `chunks[index]` that `handle` names, or null.
  static TraceEvent* FindEventIn(std::vector<std::unique_ptr<TraceBufferChunk>>& chunks,
                                 uint64_t handle);
};

// Trace log options that choose the buffer.
inline constexpr int32_t kTraceOptionUntilFull = 1;
inline constexpr int32_t kTraceOptionRing = 2;
inline constexpr int32_t kTraceOptionEcho = 8;
inline constexpr int32_t kTraceOptionLarge = 0x10;

// The buffer for `options` and a configured size in events (below 64: the
// option's default chunk count).
std::unique_ptr<TraceBuffer> CreateTraceBuffer(int32_t options, size_t buffer_size_in_events);

}  // namespace base

#endif  // BASE_TRACE_EVENT_TRACE_BUFFER_H_
