/*
 * Provides two chunk pools behind TraceBuffer: a ring that reuses chunks in the order they were
 * given back, and a vector that only grows up to a limit. A writer calls TakeChunk for a chunk and
 * its index, fills it through AddTraceEvent, then calls GiveBackChunk with the same index; until
 * then that slot holds nothing. Each chunk carries a sequence number, and FindEventIn resolves a
 * handle only while the chunk at its index still has that number. CreateTraceBuffer picks the kind
 * and the chunk count from the options.
 */
#include "base/trace_event/trace_buffer.h"

#include <utility>

#include "base/check.h"

namespace base {
namespace {

// Hands chunks out in a cycle; the oldest chunk given back is reused first.
class TraceRingBuffer : public TraceBuffer {
 public:
  // recyclable_ is a circular queue of chunk indices with one spare slot, so head == tail means
  // empty. It starts out holding 0 to max_chunks-1 with the tail at max_chunks; for example, max 3
  // gives 4 slots [0,1,2,_], head 0, tail 3.
  explicit TraceRingBuffer(size_t max_chunks)
      : max_chunks_(max_chunks), recyclable_(max_chunks + 1), queue_tail_(max_chunks) {
    chunks_.reserve(max_chunks);
    for (size_t i = 0; i < max_chunks; ++i) recyclable_[i] = i;
  }

  std::unique_ptr<TraceBufferChunk> TakeChunk(size_t* index) override {
    // Every chunk is out: the queue entry at the head was never written.
    if (queue_head_ == queue_tail_) return nullptr;
    *index = recyclable_[queue_head_];
    queue_head_ = NextQueueIndex(queue_head_);
    // Flush iteration restarts at the new head, the oldest index still queued.
    current_iteration_index_ = queue_head_;
    // chunks_ grows lazily: an index taken for the first time gets an empty slot and then a new
    // chunk.
    if (*index >= chunks_.size()) chunks_.resize(*index + 1);
    std::unique_ptr<TraceBufferChunk> chunk = std::move(chunks_[*index]);
    if (chunk != nullptr) {
      // A reused chunk gets a new sequence number, so handles to its old events stop matching in
      // FindEventIn.
      chunk->Reset(current_chunk_seq_++);
    } else {
      chunk = std::make_unique<TraceBufferChunk>(current_chunk_seq_++);
    }
    return chunk;
  }

  void GiveBackChunk(size_t index, std::unique_ptr<TraceBufferChunk> chunk) override {
    CHECK_LT(index, chunks_.size());
    chunks_[index] = std::move(chunk);
    // The returned index joins the tail, so it is taken again only after every index ahead of it.
    recyclable_[queue_tail_] = index;
    queue_tail_ = NextQueueIndex(queue_tail_);
  }

  // A ring never reports full; it reuses returned chunks instead.
  bool IsFull() const override { return false; }

  size_t EventCount() const override {
    size_t held = 0;
    // Counts chunks held, not events written: each chunk present counts as a full chunk.
    for (const auto& chunk : chunks_) held += chunk != nullptr ? 1 : 0;
    return held * TraceBufferChunk::kTraceBufferChunkSize;
  }

  size_t EventCapacity() const override {
    return max_chunks_ * TraceBufferChunk::kTraceBufferChunkSize;
  }

  TraceEvent* FindEvent(uint64_t handle) override { return FindEventIn(chunks_, handle); }

  const TraceBufferChunk* NextChunkForFlush() override {
    if (chunks_.empty()) return nullptr;
    // Walks the queue from the iteration point to the tail and skips indices whose chunk is not
    // present.
    while (current_iteration_index_ != queue_tail_) {
      const size_t index = recyclable_[current_iteration_index_];
      current_iteration_index_ = NextQueueIndex(current_iteration_index_);
      if (index < chunks_.size() && chunks_[index] != nullptr) return chunks_[index].get();
    }
    return nullptr;
  }

  void AddMemoryOverhead(TraceEventMemoryOverhead* overhead) override {
    overhead->Add(TraceEventMemoryOverhead::kTraceBuffer, sizeof(*this));
    // Only chunks waiting in the queue are measured; chunks handed out are left out.
    for (size_t i = queue_head_; i != queue_tail_; i = NextQueueIndex(i)) {
      const size_t index = recyclable_[i];
      if (index < chunks_.size() && chunks_[index] != nullptr) {
        chunks_[index]->AddMemoryOverhead(overhead);
      }
    }
  }

 private:
  size_t NextQueueIndex(size_t index) const { return (index + 1) % (max_chunks_ + 1); }

  const size_t max_chunks_;
  std::vector<std::unique_ptr<TraceBufferChunk>> chunks_;
  std::vector<size_t> recyclable_;
  size_t queue_head_ = 0;
  size_t queue_tail_;
  size_t current_iteration_index_ = 0;
  uint32_t current_chunk_seq_ = 1;
};

// Appends chunks until it holds its maximum; never reuses one.
class TraceVectorBuffer : public TraceBuffer {
 public:
  explicit TraceVectorBuffer(size_t max_chunks) : max_chunks_(max_chunks) {
    chunks_.reserve(max_chunks);
  }

  // Refuses once it holds one chunk past its maximum: that one carries the
  // metadata events written when recording stops for a full buffer, and
  // threads that passed their category test just before must not grow the
  // buffer further.
  std::unique_ptr<TraceBufferChunk> TakeChunk(size_t* index) override {
    if (chunks_.size() > max_chunks_) return nullptr;
    *index = chunks_.size();
    // Placeholder until GiveBackChunk stores the filled chunk.
    chunks_.push_back(nullptr);
    ++in_flight_chunk_count_;
    // The sequence number is index + 1, so it is never 0, the value FindEventIn rejects.
    return std::make_unique<TraceBufferChunk>(static_cast<uint32_t>(*index) + 1);
  }

  void GiveBackChunk(size_t index, std::unique_ptr<TraceBufferChunk> chunk) override {
    CHECK_LT(index, chunks_.size());
    CHECK_GT(in_flight_chunk_count_, 0u);
    --in_flight_chunk_count_;
    chunks_[index] = std::move(chunk);
  }

  // Reports full at max_chunks while TakeChunk still allows one more. With max 4000, it is full at
  // 4000 chunks, index 4000 can still be taken, and the next call gets null.
  bool IsFull() const override { return chunks_.size() >= max_chunks_; }

  size_t EventCount() const override {
    // Counts every slot, taken chunks included, as a full chunk.
    return chunks_.size() * TraceBufferChunk::kTraceBufferChunkSize;
  }

  size_t EventCapacity() const override {
    return max_chunks_ * TraceBufferChunk::kTraceBufferChunkSize;
  }

  TraceEvent* FindEvent(uint64_t handle) override { return FindEventIn(chunks_, handle); }

  const TraceBufferChunk* NextChunkForFlush() override {
    while (current_iteration_index_ < chunks_.size()) {
      const TraceBufferChunk* chunk = chunks_[current_iteration_index_++].get();
      if (chunk != nullptr) return chunk;
    }
    return nullptr;
  }

  void AddMemoryOverhead(TraceEventMemoryOverhead* overhead) override {
    const size_t pointer = sizeof(TraceBufferChunk*);
    // Passes two sizes: one with pointer room for all max_chunks, and one for the chunks present
    // now.
    overhead->Add(TraceEventMemoryOverhead::kTraceBuffer, sizeof(*this) + max_chunks_ * pointer,
                  sizeof(*this) + chunks_.size() * pointer);
    for (const auto& chunk : chunks_) {
      if (chunk != nullptr) chunk->AddMemoryOverhead(overhead);
    }
  }

 private:
  size_t in_flight_chunk_count_ = 0;
  size_t current_iteration_index_ = 0;
  const size_t max_chunks_;
  std::vector<std::unique_ptr<TraceBufferChunk>> chunks_;
};

}  // namespace

TraceBufferChunk::~TraceBufferChunk() = default;

void TraceBufferChunk::Reset(uint32_t new_seq) {
  // Only the used slots need resetting.
  for (size_t i = 0; i < size_; ++i) events_[i].Reset();
  size_ = 0;
  // Drops the cached overhead, which described the old events.
  cached_overhead_.reset();
  seq_ = new_seq;
}

TraceEvent* TraceBufferChunk::AddTraceEvent(size_t* position) {
  // Callers must take a new chunk once this one is full.
  CHECK(!IsFull());
  *position = size_++;
  return &events_[*position];
}

void TraceBufferChunk::AddMemoryOverhead(TraceEventMemoryOverhead* overhead) {
  if (cached_overhead_ == nullptr) {
    cached_overhead_ = std::make_unique<TraceEventMemoryOverhead>();
    cached_overhead_->Add(TraceEventMemoryOverhead::kTraceBufferChunk,
                          sizeof(*this) - sizeof(events_));
  }
  // The kTraceEvent count is treated as the number of events already folded into the cache, so
  // only later events are added.
  const size_t counted = cached_overhead_->GetCount(TraceEventMemoryOverhead::kTraceEvent);
  // Once the chunk is full and every event is counted, the cache stops changing and is merged as
  // it is.
  if (!(IsFull() && counted == kTraceBufferChunkSize)) {
    for (size_t i = counted; i < size_; ++i) events_[i].AddMemoryOverhead(cached_overhead_.get());
    if (IsFull()) {
      cached_overhead_->AddSelf();
    } else {
      // Unused slots go to the caller's overhead rather than the cache, because their number
      // shrinks as the chunk fills.
      overhead->Add(TraceEventMemoryOverhead::kUnusedTraceEvent,
                    (kTraceBufferChunkSize - size_) * sizeof(TraceEvent));
    }
  }
  overhead->Update(*cached_overhead_);
}

TraceEvent* TraceBuffer::FindEventIn(std::vector<std::unique_ptr<TraceBufferChunk>>& chunks,
                                     uint64_t handle) {
  const uint32_t seq = TraceEventSlotHandle::Seq(handle);
  // Sequence 0 resolves to no event; both buffers start numbering chunks at 1.
  if (seq == 0) return nullptr;
  const size_t index = TraceEventSlotHandle::ChunkIndex(handle);
  if (index >= chunks.size() || chunks[index] == nullptr) return nullptr;
  TraceBufferChunk* const chunk = chunks[index].get();
  // A mismatch means the chunk has been reset for reuse since the handle was made.
  if (chunk->seq() != seq) return nullptr;
  return chunk->GetEventAt(TraceEventSlotHandle::Position(handle));
}

std::unique_ptr<TraceBuffer> TraceBuffer::CreateTraceBufferRingOf(size_t max_chunks) {
  return std::make_unique<TraceRingBuffer>(max_chunks);
}

std::unique_ptr<TraceBuffer> TraceBuffer::CreateTraceBufferVectorOf(size_t max_chunks) {
  return std::make_unique<TraceVectorBuffer>(max_chunks);
}

std::unique_ptr<TraceBuffer> CreateTraceBuffer(int32_t options, size_t buffer_size_in_events) {
  // A size below one chunk counts as unset; any other size rounds down to whole chunks.
  const bool configured = buffer_size_in_events >= TraceBufferChunk::kTraceBufferChunkSize;
  const size_t configured_chunks = buffer_size_in_events / TraceBufferChunk::kTraceBufferChunkSize;
  // Ring wins over echo, and echo over large; the fallback numbers are chunk counts.
  if ((options & kTraceOptionRing) != 0) {
    return TraceBuffer::CreateTraceBufferRingOf(configured ? configured_chunks : 1000);
  }
  if ((options & kTraceOptionEcho) != 0) {
    return TraceBuffer::CreateTraceBufferRingOf(configured ? configured_chunks : 256);
  }
  if ((options & kTraceOptionLarge) != 0) {
    return TraceBuffer::CreateTraceBufferVectorOf(configured ? configured_chunks : 8000000);
  }
  return TraceBuffer::CreateTraceBufferVectorOf(configured ? configured_chunks : 4000);
}

}  // namespace base
