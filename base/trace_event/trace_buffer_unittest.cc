/*
 * Exercises the slot handles, the ring and vector buffers from the two factories,
 * CreateTraceBuffer's choice of kind and size, memory-overhead accounting and chunk reset. Tests
 * take chunks, write events through AddNamedEvent, which returns the event's handle, give the
 * chunks back and then look events up again. FindEvent answers only for a chunk the buffer holds
 * whose sequence still matches the handle, so each test checks a returned, a reset, a missing and
 * a taken-out chunk.
 */
#include "base/trace_event/trace_buffer.h"

#include <memory>
#include <string>
#include <vector>

#include "base/test/exit_code.h"
#include "base/trace_event/process_memory_dump.h"
#include "base/trace_event/trace_event_memory_overhead.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Fills the next slot of `chunk` with an event called `name`.
uint64_t AddNamedEvent(TraceBufferChunk& chunk, size_t chunk_index, const char* name) {
  // AddTraceEvent writes the slot it used into `position`; the chunk must not be full when this is
  // called.
  size_t position = 0;
  TraceEvent* event = chunk.AddTraceEvent(&position);
  event->Reset(1, 0, 0, 'I', nullptr, name, nullptr, 0, 0, nullptr, 0);
  // The handle joins the chunk's current sequence with the caller's index, so it goes stale as
  // soon as the chunk is reset with a new sequence.
  return TraceEventSlotHandle::Make(chunk.seq(), chunk_index, position);
}

TEST(TraceEventSlotHandleTest, PacksSeqIndexAndPosition) {
  // Each field at its largest value: all 32 sequence bits, the 26-bit index limit kMaxChunkIndex
  // (0x3FFFFFF) and position 63, the top of the 6-bit field. Getting each back unchanged shows the
  // fields do not overlap.
  const uint64_t handle = TraceEventSlotHandle::Make(0xDEADBEEF, 0x3FFFFFF, 63);
  EXPECT_EQ(TraceEventSlotHandle::Seq(handle), 0xDEADBEEFu);
  EXPECT_EQ(TraceEventSlotHandle::ChunkIndex(handle), 0x3FFFFFFu);
  EXPECT_EQ(TraceEventSlotHandle::Position(handle), 63u);
  // Small values traced through the layout: 1 stays in bits 0-31, 2 moves up to bit 32 and 3 moves
  // up to bit 58.
  EXPECT_EQ(TraceEventSlotHandle::Make(1, 2, 3), 1u | (uint64_t{2} << 32) | (uint64_t{3} << 58));
}

TEST(TraceRingBufferTest, ReusesTheOldestChunkWithTheNextSeq) {
  std::unique_ptr<TraceBuffer> ring = TraceBuffer::CreateTraceBufferRingOf(2);
  // Starting values that TakeChunk never returns here, so the checks below show the index really
  // was written.
  size_t first_index = 9;
  size_t second_index = 9;
  std::unique_ptr<TraceBufferChunk> first = ring->TakeChunk(&first_index);
  std::unique_ptr<TraceBufferChunk> second = ring->TakeChunk(&second_index);
  EXPECT_EQ(first_index, 0u);
  EXPECT_EQ(first->seq(), 1u);
  EXPECT_EQ(second_index, 1u);
  EXPECT_EQ(second->seq(), 2u);
  const uint64_t old_handle = AddNamedEvent(*first, first_index, "old");
  ring->GiveBackChunk(first_index, std::move(first));
  EXPECT_STREQ(ring->FindEvent(old_handle)->name(), "old");

  size_t third_index = 9;
  // Both slots were taken before, so the third take reuses index 0, the first one given back. It
  // comes emptied, with sequence 3, one past the last sequence handed out.
  std::unique_ptr<TraceBufferChunk> third = ring->TakeChunk(&third_index);
  EXPECT_EQ(third_index, 0u);
  EXPECT_EQ(third->seq(), 3u);
  EXPECT_EQ(third->size(), 0u);
  // A ring reuses old chunks instead of filling, so it does not report full here.
  EXPECT_FALSE(ring->IsFull());
  ring->GiveBackChunk(third_index, std::move(third));
  // The reset chunk no longer answers the old handle.
  EXPECT_EQ(ring->FindEvent(old_handle), nullptr);
  ring->GiveBackChunk(second_index, std::move(second));
}

// With every chunk handed out there is none to give; asking again must not
// hand out a chunk that is still in use.
TEST(TraceRingBufferTest, GivesNoChunkWhileEveryChunkIsOut) {
  std::unique_ptr<TraceBuffer> ring = TraceBuffer::CreateTraceBufferRingOf(2);
  size_t a = 0;
  size_t b = 0;
  // A value no take returns, so the check below shows a failed take leaves the index untouched.
  size_t c = 7;
  std::unique_ptr<TraceBufferChunk> first = ring->TakeChunk(&a);
  std::unique_ptr<TraceBufferChunk> second = ring->TakeChunk(&b);
  EXPECT_EQ(ring->TakeChunk(&c), nullptr);
  EXPECT_EQ(c, 7u);
  ring->GiveBackChunk(b, std::move(second));
  // Only index `b` is held, so this take must hand back exactly that slot.
  std::unique_ptr<TraceBufferChunk> again = ring->TakeChunk(&c);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(c, b);
  ring->GiveBackChunk(a, std::move(first));
  ring->GiveBackChunk(c, std::move(again));
}

TEST(TraceRingBufferTest, FlushWalksTheHeldChunksOldestFirst) {
  std::unique_ptr<TraceBuffer> ring = TraceBuffer::CreateTraceBufferRingOf(3);
  // No chunk has been given back yet, so the walk ends at once.
  EXPECT_EQ(ring->NextChunkForFlush(), nullptr);
  size_t indices[3];
  std::unique_ptr<TraceBufferChunk> chunks[3];
  for (int i = 0; i < 3; ++i) chunks[i] = ring->TakeChunk(&indices[i]);
  // Given back in index order 2, 0, 1, so the test expects sequences 3, 1, 2: the order of return,
  // not the order of sequence numbers.
  for (int i : {2, 0, 1}) ring->GiveBackChunk(indices[i], std::move(chunks[i]));
  // The iteration starts after the last take.
  std::vector<uint32_t> seqs;
  while (const TraceBufferChunk* chunk = ring->NextChunkForFlush()) seqs.push_back(chunk->seq());
  EXPECT_EQ(seqs, (std::vector<uint32_t>{3, 1, 2}));
  // The count is 64 for each held chunk even though none holds an event; the capacity is 3 chunks
  // of 64.
  EXPECT_EQ(ring->EventCount(), 3u * 64);
  EXPECT_EQ(ring->EventCapacity(), 3u * 64);
}

TEST(TraceVectorBufferTest, FillsUpAndFindsEventsByHandle) {
  std::unique_ptr<TraceBuffer> vector = TraceBuffer::CreateTraceBufferVectorOf(4000);
  uint64_t handle = 0;
  for (size_t i = 0; i < 4000; ++i) {
    EXPECT_FALSE(vector->IsFull()) << i;
    size_t index = 0;
    std::unique_ptr<TraceBufferChunk> chunk = vector->TakeChunk(&index);
    ASSERT_EQ(index, i);
    // A vector hands out indices in order, and sequences start at 1, so index i carries sequence i
    // + 1.
    ASSERT_EQ(chunk->seq(), i + 1);
    if (i == 10) handle = AddNamedEvent(*chunk, index, "tenth");
    vector->GiveBackChunk(index, std::move(chunk));
  }
  EXPECT_TRUE(vector->IsFull());
  EXPECT_EQ(vector->EventCount(), 4000u * 64);
  EXPECT_STREQ(vector->FindEvent(handle)->name(), "tenth");
  // Sequence 0, a wrong sequence, an index past the end, a chunk still out.
  EXPECT_EQ(vector->FindEvent(handle & ~uint64_t{0xFFFFFFFF}), nullptr);
  // Chunk 10 carries sequence 11, so sequence 12 does not match it.
  EXPECT_EQ(vector->FindEvent(TraceEventSlotHandle::Make(12, 10, 0)), nullptr);
  // Index 4999 lies past the 4000 chunks that exist.
  EXPECT_EQ(vector->FindEvent(TraceEventSlotHandle::Make(5000, 4999, 0)), nullptr);
  size_t out_index = 0;
  // The buffer is full, but it still hands out this one extra chunk; being out, that chunk is not
  // found by its handle.
  std::unique_ptr<TraceBufferChunk> out = vector->TakeChunk(&out_index);
  EXPECT_EQ(vector->FindEvent(TraceEventSlotHandle::Make(out->seq(), out_index, 0)), nullptr);
}

TEST(TraceVectorBufferTest, RefusesChunksOnceOnePastItsMaximumIsOut) {
  for (size_t maximum : {1u, 4u, 16u}) {
    SCOPED_TRACE(maximum);
    std::unique_ptr<TraceBuffer> vector = TraceBuffer::CreateTraceBufferVectorOf(maximum);
    std::vector<std::unique_ptr<TraceBufferChunk>> out;
    // The maximum, then the one that carries the end-of-recording metadata.
    for (size_t i = 0; i <= maximum; ++i) {
      size_t index = 99;
      out.push_back(vector->TakeChunk(&index));
      ASSERT_NE(out.back(), nullptr) << i;
      EXPECT_EQ(index, i);
    }
    EXPECT_TRUE(vector->IsFull());
    for (int i = 0; i < 3; ++i) {
      size_t index = 99;
      EXPECT_EQ(vector->TakeChunk(&index), nullptr);
      // The failed take leaves the index at 99.
      EXPECT_EQ(index, 99u);
    }
    // Every chunk taken is counted, including the extra one: for maximum 4, 5 × 64 = 320.
    EXPECT_EQ(vector->EventCount(), (maximum + 1) * TraceBufferChunk::kTraceBufferChunkSize);
    // Chunks given back change nothing: the buffer never grows again.
    for (size_t i = 0; i < out.size(); ++i) vector->GiveBackChunk(i, std::move(out[i]));
    size_t index = 99;
    EXPECT_EQ(vector->TakeChunk(&index), nullptr);
  }
}

TEST(CreateTraceBufferTest, OptionsChooseKindAndSize) {
  struct Case {
    int32_t options;
    size_t events;
    size_t capacity;
    bool ring;
  };
  // Capacities traced: ring with 0 events gives 1000 chunks; 640 events give 640 / 64 = 10 chunks;
  // 63 events, below one chunk, fall back to echo's default of 256; 6400 events give 100 chunks.
  const Case kCases[] = {
      {kTraceOptionRing, 0, 1000 * 64, true},
      {kTraceOptionRing | kTraceOptionEcho, 640, 640, true},
      {kTraceOptionEcho, 63, 256 * 64, true},
      {kTraceOptionLarge, 0, size_t{8000000} * 64, false},
      {kTraceOptionUntilFull, 0, 4000 * 64, false},
      {kTraceOptionUntilFull, 6400, 6400, false},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<TraceBuffer> buffer = CreateTraceBuffer(c.options, c.events);
    EXPECT_EQ(buffer->EventCapacity(), c.capacity) << c.options << " " << c.events;
    // Only a vector buffer counts a chunk that is out.
    size_t index = 0;
    std::unique_ptr<TraceBufferChunk> chunk = buffer->TakeChunk(&index);
    // A ring counts only the chunks it holds, so the taken chunk counts as 0 there, while a vector
    // counts it as 64.
    EXPECT_EQ(buffer->EventCount(), c.ring ? 0u : 64u);
    buffer->GiveBackChunk(index, std::move(chunk));
  }
}

TEST(TraceEventMemoryOverheadTest, DumpsOnlyKindsWithBytes) {
  TraceEventMemoryOverhead overhead;
  // 100 bytes allocated, 40 of them resident.
  overhead.Add(TraceEventMemoryOverhead::kTraceEvent, 100, 40);
  // With no resident size given, the dump expects all 20 bytes as resident: 40 + 20 = 60 resident,
  // 100 + 20 = 120 allocated.
  overhead.Add(TraceEventMemoryOverhead::kTraceEvent, 20);
  overhead.Add(TraceEventMemoryOverhead::kOther, 0);
  ProcessMemoryDump dump(MemoryDumpArgs{});
  overhead.DumpInto("tracing/test", &dump);
  // The kOther entry has no bytes, so it makes no allocator dump and only the TraceEvent dump
  // remains.
  ASSERT_EQ(dump.allocator_dumps().size(), 1u);
  const MemoryAllocatorDump* event = dump.GetAllocatorDump("tracing/test/TraceEvent");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetScalar("size"), 120u);
  EXPECT_EQ(event->GetScalar("resident_size"), 60u);
  EXPECT_EQ(event->GetScalar("object_count"), 2u);

  TraceEventMemoryOverhead total;
  total.Update(overhead);
  // Each Update adds the other's totals: two merges give 2 × 2 = 4 objects and 2 × 120 = 240
  // bytes.
  total.Update(overhead);
  EXPECT_EQ(total.GetCount(TraceEventMemoryOverhead::kTraceEvent), 4u);
  EXPECT_EQ(total.GetAllocated(TraceEventMemoryOverhead::kTraceEvent), 240u);
  // AddSelf counts the overhead object's own size.
  total.AddSelf();
  EXPECT_EQ(total.GetAllocated(TraceEventMemoryOverhead::kTraceEventMemoryOverhead),
            sizeof(TraceEventMemoryOverhead));
  EXPECT_STREQ(TraceEventMemoryOverhead::ObjectTypeName(4), "TraceEvent(Unused)");
}

TEST(TraceEventMemoryOverheadDeathTest, UnknownKindTraps) {
  TraceEventMemoryOverhead overhead;
  // Kind 14 is outside the known kinds, so reading its count traps.
  EXPECT_TRAP(overhead.GetCount(14));
}

TEST(TraceBufferChunkTest, OverheadCountsEventsOnceAndTheUnusedSlots) {
  TraceBufferChunk chunk(1);
  AddNamedEvent(chunk, 0, "a");
  size_t position = 0;
  TraceEventArguments arguments;
  arguments.AddCopyString("s", "copied");
  // The second event copies a string argument, so that event holds allocated bytes of its own.
  chunk.AddTraceEvent(&position)->Reset(1, 0, 0, 'I', nullptr, "b", nullptr, 0, 0, &arguments, 0);

  TraceEventMemoryOverhead first;
  chunk.AddMemoryOverhead(&first);
  EXPECT_EQ(first.GetCount(TraceEventMemoryOverhead::kTraceBufferChunk), 1u);
  EXPECT_EQ(first.GetCount(TraceEventMemoryOverhead::kTraceEvent), 2u);
  EXPECT_EQ(first.GetAllocated(TraceEventMemoryOverhead::kTraceEvent), 8u + 7u);
  // Two of the 64 slots are used, so 62 unused slots are counted at the size of one event each.
  EXPECT_EQ(first.GetAllocated(TraceEventMemoryOverhead::kUnusedTraceEvent),
            62 * sizeof(TraceEvent));
  // Counting again adds the cached events, not new ones.
  TraceEventMemoryOverhead second;
  chunk.AddMemoryOverhead(&second);
  EXPECT_EQ(second.GetCount(TraceEventMemoryOverhead::kTraceEvent), 2u);

  // A reset chunk forgets what it counted.
  chunk.Reset(2);
  EXPECT_EQ(chunk.size(), 0u);
  EXPECT_EQ(chunk.seq(), 2u);
  // Reset empties the used slots as well as the count: slot 1 no longer has a name.
  EXPECT_EQ(chunk.GetEventAt(1)->name(), nullptr);
  TraceEventMemoryOverhead third;
  chunk.AddMemoryOverhead(&third);
  EXPECT_EQ(third.GetCount(TraceEventMemoryOverhead::kTraceEvent), 0u);
}

}  // namespace
}  // namespace base
