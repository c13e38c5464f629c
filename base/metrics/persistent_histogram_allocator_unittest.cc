/*
 * Tests the persistent memory allocator's segment header, block placement across page ends,
 * corruption and full flags, iteration queue and delayed allocation, and then histograms whose
 * records the global allocator places in a segment. Layout tests read raw words of the segment
 * through Segment and compare them with the sizes each allocation derives. Histogram tests run
 * under a fixture that installs a temporary statistics recorder and the global allocator over a
 * fresh 1 MiB segment, then removes both. The last test writes the used part of the segment to a
 * file and checks what a separate probe program prints from it.
 */
#include "base/metrics/persistent_histogram_allocator.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/logging/log_settings.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/child_process.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Reference = PersistentMemoryAllocator::Reference;

// 1 << 20 is 0x100000, the value the layout test finds at offsets 4 and 8.
constexpr size_t kSegmentSize = 1 << 20;

// 8-aligned zeroed memory.
class Segment {
 public:
  // Storing uint64_t words gives 8-byte alignment and zeroed memory. The size is rounded down to a
  // multiple of 8.
  explicit Segment(size_t size) : words_(size / 8, 0) {}
  void* data() { return words_.data(); }
  size_t size() const { return words_.size() * 8; }
  // Reading through memcpy avoids aliasing and alignment issues with the raw bytes.
  uint32_t U32(size_t offset) const {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const char*>(words_.data()) + offset, 4);
    return value;
  }
  uint64_t U64(size_t offset) const {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const char*>(words_.data()) + offset, 8);
    return value;
  }
  void SetU32(size_t offset, uint32_t value) {
    std::memcpy(reinterpret_cast<char*>(words_.data()) + offset, &value, 4);
  }
  const char* At(size_t offset) const {
    return reinterpret_cast<const char*>(words_.data()) + offset;
  }

 private:
  std::vector<uint64_t> words_;
};

// A statistics recorder and a global allocator over a fresh segment, both
// gone after the test.
class PersistentHistogramTest : public testing::Test {
 protected:
  PersistentHistogramTest() : segment_(kSegmentSize) {}

  // The recorder comes first, so histograms the allocator creates are registered in this temporary
  // recorder.
  void SetUp() override {
    recorder_ = StatisticsRecorder::CreateTemporaryForTesting();
    GlobalHistogramAllocator::CreateWithPersistentMemory(segment_.data(), segment_.size(), 0, 0,
                                                         "ToastgateMetrics");
  }
  // The returned allocator is discarded and so deleted before the recorder goes. Clearing the
  // global is required: the next SetUp would otherwise fail the install CHECK.
  void TearDown() override {
    GlobalHistogramAllocator::ReleaseForTesting();
    recorder_.reset();
  }

  PersistentMemoryAllocator* memory() {
    return GlobalHistogramAllocator::Get()->memory_allocator();
  }

  Segment segment_;
  std::unique_ptr<StatisticsRecorder> recorder_;
};

// The header words are compared with fixed values. Used() is 104: the name starts at 80, takes 17
// bytes with its terminator, and is padded with zeros to 104.
TEST(PersistentMemoryAllocatorTest, FreshSegmentLayout) {
  Segment segment(kSegmentSize);
  PersistentMemoryAllocator allocator(segment.data(), segment.size(), 0, 0, "ToastgateMetrics",
                                      false);
  EXPECT_EQ(segment.U32(0), 0x408305DCu);
  EXPECT_EQ(segment.U32(4), 0x100000u);
  EXPECT_EQ(segment.U32(8), 0x100000u);
  EXPECT_EQ(segment.U32(12), 2u);
  EXPECT_EQ(segment.U64(16), 0u);
  EXPECT_EQ(segment.U32(24), 64u);
  EXPECT_EQ(segment.U32(28), 0u);
  EXPECT_EQ(segment.U32(32), 1u);  // memory_state, then padding
  EXPECT_EQ(segment.U32(36), 0u);
  EXPECT_EQ(segment.U32(40), 104u);
  EXPECT_EQ(segment.U32(44), 48u);
  EXPECT_EQ(segment.U32(48), 16u);
  EXPECT_EQ(segment.U32(52), 1u);
  EXPECT_EQ(segment.U32(56), 0u);
  EXPECT_EQ(segment.U32(60), 48u);
  EXPECT_EQ(segment.U32(64), 40u);
  EXPECT_EQ(segment.U32(68), 0xC8799269u);
  EXPECT_EQ(segment.U32(72), 0u);
  EXPECT_EQ(segment.U32(76), 0u);
  EXPECT_EQ(std::string(segment.At(80), 17), std::string("ToastgateMetrics\0", 17));
  for (size_t i = 97; i < 104; ++i) EXPECT_EQ(*segment.At(i), 0) << i;
  EXPECT_EQ(allocator.Used(), 104u);
  EXPECT_STREQ(allocator.Name(), "ToastgateMetrics");

  // The same memory opened again is the same segment.
  PersistentMemoryAllocator reopened(segment.data(), segment.size(), 0, 0, "", true);
  EXPECT_FALSE(reopened.IsCorrupt());
  EXPECT_STREQ(reopened.Name(), "ToastgateMetrics");
}

TEST(PersistentMemoryAllocatorTest, AllocationSizesAndPageTails) {
  Segment segment(8 * 4096);
  PersistentMemoryAllocator allocator(segment.data(), segment.size(), 4096, 7, "", false);
  // A zero-size request yields no block.
  EXPECT_EQ(allocator.Allocate(0, 5), 0u);
  const Reference small = allocator.Allocate(8, 5);
  EXPECT_EQ(small, 64u);
  // The size word holds 24: 8 data bytes plus the 16-byte block header.
  EXPECT_EQ(segment.U32(small), 24u);
  EXPECT_EQ(allocator.GetAllocSize(small), 8u);
  EXPECT_EQ(allocator.GetType(small), 5u);

  // Fill up to 4096 - 40, then ask for 100 bytes.
  ASSERT_NE(allocator.Allocate(4096 - 40 - 88 - 16, 5), 0u);
  ASSERT_EQ(segment.U32(40), 4096u - 40);
  // 100 bytes plus the 16-byte header round up to 120, which does not fit in the 40 left. The
  // 40-byte tail becomes a block with no usable data, and the allocation starts at 4096.
  const Reference placed = allocator.Allocate(100, 6);
  EXPECT_EQ(placed, 4096u);
  EXPECT_EQ(segment.U32(4096 - 40), 40u);
  EXPECT_EQ(segment.U32(4096 - 40 + 4), 0xFFFFFFFFu);
  EXPECT_EQ(allocator.GetBlockData(4096 - 40, 0, 0), nullptr);

  // A block that would leave 16 bytes before the page end takes them too.
  const uint32_t freeptr = segment.U32(40);  // 4096 + 120
  // (4096 - 120 - 16 - 16) + 16 = 3944 bytes would leave 16 bytes to the page end, so the block
  // takes 8192 - freeptr = 3976 instead.
  const Reference joined = allocator.Allocate(4096 - 120 - 16 - 16, 6);
  EXPECT_EQ(joined, freeptr);
  EXPECT_EQ(segment.U32(joined), 8192u - freeptr);
  EXPECT_EQ(segment.U32(40), 8192u);
  // 4096 bytes plus a header exceed a page, so the request fails without the segment being full.
  EXPECT_EQ(allocator.Allocate(4096, 6), 0u);  // bigger than a page
  EXPECT_FALSE(allocator.IsFull());
}

bool g_corruption_logged = false;
int g_corruption_lines = 0;

bool CountCorruption(int /*severity*/, const char* /*file*/, int /*line*/, size_t /*message_start*/,
                     const std::string& text) {
  if (text.find("Corruption detected in shared-memory segment.") != std::string::npos) {
    ++g_corruption_lines;
    g_corruption_logged = true;
  }
  return true;
}

TEST(PersistentMemoryAllocatorTest, DirtyFreeMemoryMarksCorruption) {
  Segment segment(4 * 4096);
  PersistentMemoryAllocator allocator(segment.data(), segment.size(), 4096, 0, "", false);
  ASSERT_NE(allocator.Allocate(8, 1), 0u);
  // Free memory must be zero, so this nonzero word after the free pointer is what the next
  // Allocate notices.
  segment.SetU32(segment.U32(40) + 8, 3);  // a type id in free memory
  g_corruption_lines = 0;
  SetLogMessageHandler(&CountCorruption);
  // Both calls fail, but the corruption is logged once. Afterwards bit 0 of the word at 36 is set.
  EXPECT_EQ(allocator.Allocate(8, 1), 0u);
  EXPECT_EQ(allocator.Allocate(8, 1), 0u);
  SetLogMessageHandler(nullptr);
  EXPECT_EQ(g_corruption_lines, 1);
  EXPECT_EQ(segment.U32(36) & 1, 1u);
  EXPECT_TRUE(allocator.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, FullSegmentSetsItsFlag) {
  Segment segment(4096);
  PersistentMemoryAllocator allocator(segment.data(), segment.size(), 0, 0, "", false);
  // 1000-byte blocks are taken until one no longer fits in the 4 KiB segment.
  while (allocator.Allocate(1000, 1) != 0) {
  }
  EXPECT_TRUE(allocator.IsFull());
  // Filling alone sets 2 in the word at 36 and leaves the corruption bit clear.
  EXPECT_EQ(segment.U32(36), 2u);
  EXPECT_FALSE(allocator.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, IterationQueue) {
  Segment segment(64 * 1024);
  PersistentMemoryAllocator allocator(segment.data(), segment.size(), 0, 0, "", false);
  PersistentMemoryAllocator::Iterator iterator(&allocator);
  uint32_t type = 0;
  EXPECT_EQ(iterator.GetNext(&type), 0u);
  const Reference a = allocator.Allocate(8, 11);
  const Reference b = allocator.Allocate(8, 12);
  allocator.MakeIterable(a);
  allocator.MakeIterable(b);
  // Queuing a block a second time leaves the queue as a, b, with a appearing once.
  allocator.MakeIterable(a);
  EXPECT_EQ(iterator.GetNext(&type), a);
  EXPECT_EQ(type, 11u);
  EXPECT_EQ(iterator.GetLast(), a);
  EXPECT_EQ(iterator.GetNext(&type), b);
  EXPECT_EQ(iterator.GetNext(&type), 0u);
  iterator.Reset();
  EXPECT_EQ(iterator.GetNextOfType(12), b);

  // b's next pointing back at a makes a loop.
  segment.SetU32(b + 12, a);
  iterator.Reset();
  // Every block is at least 24 bytes, so the free pointer / 24 bounds how many blocks exist. A
  // walk that detects the loop must end within limit + 1 steps.
  const uint32_t limit = segment.U32(40) / 24;
  // Bounded here too: without detection the walk would go on for ever.
  uint32_t steps = 0;
  while (steps < 4 * limit && iterator.GetNext(&type) != 0) ++steps;
  EXPECT_LE(steps, limit + 1);
  EXPECT_TRUE(allocator.IsCorrupt());
}

TEST(PersistentMemoryAllocatorTest, ChangeTypeAndReferences) {
  Segment segment(64 * 1024);
  PersistentMemoryAllocator allocator(segment.data(), segment.size(), 0, 0, "", false);
  const Reference ref = allocator.Allocate(16, 7);
  auto* const data = static_cast<uint32_t*>(allocator.GetBlockData(ref, 7, 16));
  ASSERT_NE(data, nullptr);
  data[0] = 99;
  // A pointer maps back to its reference only with the block's own type; any other type gives 0.
  EXPECT_EQ(allocator.GetAsReference(data, 7), ref);
  EXPECT_EQ(allocator.GetAsReference(data, 8), 0u);
  // Reading 17 bytes from a 16-byte block fails, and so does a reference that is not a block
  // start.
  EXPECT_EQ(allocator.GetBlockData(ref, 7, 17), nullptr);
  EXPECT_EQ(allocator.GetBlockData(ref + 8, 0, 0), nullptr);
  // The change applies only when the current type is the expected one (7, not 8). With the clear
  // argument true, the data is zeroed.
  EXPECT_FALSE(allocator.ChangeType(ref, 9, 8, false));
  EXPECT_TRUE(allocator.ChangeType(ref, 9, 7, true));
  EXPECT_EQ(data[0], 0u);
  EXPECT_EQ(allocator.GetType(ref), 9u);
}

TEST(PersistentMemoryAllocatorTest, DelayedAllocationRaceSharesOneBlock) {
  Segment segment(64 * 1024);
  PersistentMemoryAllocator allocator(segment.data(), segment.size(), 0, 0, "", false);
  for (int round = 0; round < 20; ++round) {
    std::atomic<uint32_t> published{0};
    DelayedPersistentAllocation delayed(&allocator, &published, 21, 32, 8, false);
    void* results[2] = {};
    std::atomic<int> ready{0};
    std::thread threads[2];
    // Each thread spins until both are running, so the two Get calls race.
    for (int t = 0; t < 2; ++t) {
      threads[t] = std::thread([&, t] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        results[t] = delayed.Get();
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(results[0], nullptr);
    // Both threads get the same pointer: offset 8 into the one block whose reference was
    // published.
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(static_cast<char*>(results[0]),
              static_cast<char*>(allocator.GetBlockData(published.load(), 21, 32)) + 8);
  }
  // Every block of type 21 is published; the losers' blocks have type 0.
  size_t typed = 0;
  // The walk starts at the first block (64) and steps by each block's size word up to the free
  // pointer. Twenty rounds leave exactly 20 blocks of type 21.
  for (Reference ref = 64; ref < segment.U32(40); ref += segment.U32(ref)) {
    if (allocator.GetType(ref) == 21) ++typed;
  }
  EXPECT_EQ(typed, 20u);
}

TEST_F(PersistentHistogramTest, BucketedHistogramRecords) {
  HistogramBase* const histogram = Histogram::GetOrCreate("Test.Exp", 1, 1000, 50, 0x1);
  // 0x1 becomes 0x41: the persistent flag is added.
  EXPECT_EQ(histogram->flags(), 0x41);
  // The first block is at 104, right after the header. Its size word is 112: the 89-byte record
  // plus 16 header bytes (105), rounded to 112.
  EXPECT_EQ(segment_.U32(104), 112u);
  EXPECT_EQ(segment_.U32(108), PersistentMemoryAllocator::kBlockCookieAllocated);
  EXPECT_EQ(segment_.U32(112), kTypeIdHistogram);
  const size_t data = 104 + 16;
  EXPECT_EQ(segment_.U32(data + 0), 0u);
  EXPECT_EQ(segment_.U32(data + 4), 0x41u);
  EXPECT_EQ(segment_.U32(data + 8), 1u);
  EXPECT_EQ(segment_.U32(data + 12), 1000u);
  EXPECT_EQ(segment_.U32(data + 16), 50u);
  // ranges_ref points to 216 = 104 + 112, the very next block.
  EXPECT_EQ(segment_.U32(data + 20), 216u);
  EXPECT_EQ(segment_.U32(data + 24), 0x7F49C8A3u);
  EXPECT_EQ(segment_.U32(data + 28), 0u);
  EXPECT_EQ(segment_.U64(data + 32), 0x33AA6EF4DE636294u);
  EXPECT_EQ(segment_.U64(data + 56), 0x33AA6EF4DE636294u);
  EXPECT_STREQ(segment_.At(data + 80), "Test.Exp");
  // The ranges block holds 51 boundaries * 4 = 204 bytes, plus 16 header bytes (220), rounded to
  // 224. The free pointer becomes 216 + 224 = 440.
  EXPECT_EQ(segment_.U32(216), 224u);
  EXPECT_EQ(segment_.U32(216 + 8), kTypeIdRangesArray);
  EXPECT_EQ(segment_.U32(40), 440u);
  // Only the histogram record is queued, so the queue's head and tail are both 104. The ranges
  // block is not iterable.
  EXPECT_EQ(segment_.U32(60), 104u);  // queue head
  EXPECT_EQ(segment_.U32(44), 104u);  // tail

  histogram->Add(5);
  // After the first Add, counts_ref is still 0. The second Add allocates the counts block at 440.
  EXPECT_EQ(segment_.U32(data + 28), 0u);
  histogram->Add(500);
  EXPECT_EQ(segment_.U32(data + 28), 440u);
  // 50 buckets * 2 arrays * 4 bytes = 400, plus 16 header bytes = 416. The free pointer moves to
  // 856.
  EXPECT_EQ(segment_.U32(440), 416u);
  EXPECT_EQ(segment_.U32(448), kTypeIdCountsArray);
  EXPECT_EQ(segment_.U32(40), 856u);
  EXPECT_EQ(histogram->SnapshotSamples()->TotalCount(), 2);

  // Equal ranges share the ranges record.
  Histogram::GetOrCreate("Test.Exp2", 1, 1000, 50, 0x1);
  // Test.Exp2's record starts at 856 with data at 872, and its ranges_ref field at +20 holds 216.
  EXPECT_EQ(segment_.U32(856 + 16 + 20), 216u);
}

TEST_F(PersistentHistogramTest, SparseSampleRecords) {
  HistogramBase* const histogram = SparseHistogram::GetOrCreate("Test.Sparse", 0x1);
  const uint64_t id = HashHistogramName("Test.Sparse");
  // One record of this id holds value 3 with count 1. A second Add of 3 bumps the same record
  // without allocating another.
  histogram->Add(3);
  PersistentMemoryAllocator::Iterator iterator(memory());
  const Reference first = iterator.GetNextOfType(kTypeIdSampleRecord);
  auto* const record = static_cast<PersistentSampleRecord*>(
      memory()->GetBlockData(first, kTypeIdSampleRecord, sizeof(PersistentSampleRecord)));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->id, id);
  EXPECT_EQ(record->value, 3);
  EXPECT_EQ(record->count, 1);
  histogram->Add(3);
  EXPECT_EQ(record->count, 2);
  EXPECT_EQ(iterator.GetNextOfType(kTypeIdSampleRecord), 0u);
  // The delta moves the count to a new record of id + 1, which is the logged map, and zeroes the
  // samples record.
  EXPECT_EQ(histogram->SnapshotDelta()->GetCount(3), 2);
  EXPECT_EQ(record->count, 0);
  const Reference logged = iterator.GetNextOfType(kTypeIdSampleRecord);
  auto* const logged_record = static_cast<PersistentSampleRecord*>(
      memory()->GetBlockData(logged, kTypeIdSampleRecord, sizeof(PersistentSampleRecord)));
  ASSERT_NE(logged_record, nullptr);
  EXPECT_EQ(logged_record->id, id + 1);
  EXPECT_EQ(logged_record->value, 3);
  EXPECT_EQ(logged_record->count, 2);
  EXPECT_EQ(histogram->SnapshotSamples()->GetCount(3), 2);
}

TEST_F(PersistentHistogramTest, FullSegmentFallsBackToTheHeap) {
  // Sizes shrink step by step, so the space left after each step is too small for that step's
  // size.
  for (size_t size : {4096, 256, 8}) {
    while (memory()->Allocate(size, 1) != 0) {
    }
  }
  EXPECT_TRUE(memory()->IsFull());
  HistogramBase* const histogram = Histogram::GetOrCreate("Test.Heap", 1, 100, 10, 0x41);
  // Once the segment is full the histogram lives on the heap: the 0x40 flag is dropped from 0x41,
  // and samples still count.
  EXPECT_EQ(histogram->flags(), 0x1);
  histogram->Add(4);
  histogram->Add(40);
  EXPECT_EQ(histogram->SnapshotSamples()->TotalCount(), 2);
  HistogramBase* const sparse = SparseHistogram::GetOrCreate("Test.HeapSparse", 0x1);
  sparse->Add(4);
  EXPECT_EQ(sparse->SnapshotSamples()->GetCount(4), 1);
}

TEST_F(PersistentHistogramTest, RecordWithoutRoomForItsRangesReachesNoReader) {
  // Leave room for the histogram record (112 bytes) but not for its ranges.
  const uint32_t page_end = kSegmentSize;
  // Each filler is sized so that exactly 112 bytes stay free, capped at 4096. The loop ends once
  // the free space is less than 112 + 224, room for the record but not its ranges.
  while (segment_.U32(40) + 112 + 224 <= page_end) {
    const uint32_t room = page_end - segment_.U32(40) - 112 - 16;
    ASSERT_NE(memory()->Allocate(std::min<uint32_t>(room, 4096), 1), 0u);
  }
  ASSERT_GE(page_end - segment_.U32(40), 112u);
  const uint32_t record = segment_.U32(40);
  HistogramBase* const histogram = Histogram::GetOrCreate("Test.NoRanges", 1, 1000, 50, 0x1);
  // The record's type word, at +8, is cleared, and its queue link, at +12, was never set, so no
  // iterator yields it.
  EXPECT_EQ(segment_.U32(record + 8), 0u);   // abandoned
  EXPECT_EQ(segment_.U32(record + 12), 0u);  // never queued
  EXPECT_EQ(histogram->flags(), 0x1);
  histogram->Add(7);
  EXPECT_EQ(histogram->SnapshotSamples()->GetCount(7), 1);
  PersistentMemoryAllocator::Iterator iterator(memory());
  EXPECT_EQ(iterator.GetNextOfType(kTypeIdHistogram), 0u);
}

TEST_F(PersistentHistogramTest, ImportSkipsRecordsWhoseNameDoesNotMatchTheirId) {
  Histogram::GetOrCreate("Test.Good", 1, 100, 10, 0x1)->Add(3);
  // Two more records: one with a damaged id.
  Reference ref = 0;
  PersistentHistogramAllocator* const allocator = GlobalHistogramAllocator::Get();
  const BucketRanges* ranges =
      static_cast<Histogram*>(StatisticsRecorder::FindHistogram("Test.Good"))->bucket_ranges();
  // Test.Good's ranges already have a segment block, so only a histogram record is allocated here.
  std::unique_ptr<HistogramBase> bad = allocator->AllocateHistogram(
      HistogramType::kHistogram, "Test.Bad", 1, 100, ranges, 0x1, &ref);
  ASSERT_NE(ref, 0u);
  allocator->FinalizeHistogram(ref, true);
  auto* const data = static_cast<PersistentHistogramData*>(
      memory()->GetBlockData(ref, kTypeIdHistogram, sizeof(PersistentHistogramData)));
  // Flipping one bit of the stored id breaks the match with the name's hash, so GetHistogram
  // refuses the record; restoring the bit makes it accepted again.
  data->samples_metadata.id ^= 1;
  EXPECT_EQ(allocator->GetHistogram(ref), nullptr);
  data->samples_metadata.id ^= 1;
  EXPECT_NE(allocator->GetHistogram(ref), nullptr);
}

TEST_F(PersistentHistogramTest, SecondProcessReadsTheWrittenSegment) {
  // Test.Exp gets 3 samples of 5 and one of 700: count 4, sum 15 + 700 = 715. The sparse histogram
  // gets 4 samples of -2, sum -8.
  Histogram::GetOrCreate("Test.Exp", 1, 1000, 50, 0x1)->AddCount(5, 3);
  Histogram::GetOrCreate("Test.Exp", 1, 1000, 50, 0x1)->Add(700);
  LinearHistogram::GetOrCreate("Test.Linear", 1, 10, 11, 0x1)->Add(4);
  SparseHistogram::GetOrCreate("Test.Sparse", 0x1)->AddCount(-2, 4);

  char temp[MAX_PATH];
  ASSERT_NE(::GetTempPathA(MAX_PATH, temp), 0u);
  // The process id keeps concurrent runs from sharing a file.
  const std::string path =
      std::string(temp) + "persistent_segment_" + std::to_string(::GetCurrentProcessId());
  FILE* const file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Only the used prefix of the segment is written.
  ASSERT_EQ(std::fwrite(segment_.data(), 1, memory()->Used(), file), memory()->Used());
  std::fclose(file);

  const test::ChildProcessResult result =
      test::RunChildProcess(L"\"" + test::CurrentExecutableDirectory() +
                            L"\\persistent_histogram_probe.exe\" \"" + Utf8ToWide(path) + L"\"");
  std::remove(path.c_str());
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(test::OutputWithUnixLineEnds(result),
            "Test.Exp 4 715\nTest.Linear 1 4\nTest.Sparse 4 -8\n");
}

}  // namespace
}  // namespace base
