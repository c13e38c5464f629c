// Segments and records that another process or an earlier run wrote, as a
// reader meets them: every forgery must end in a refusal or a corrupt mark,
// never in a stop, a hang or a write outside the segment.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging/log_settings.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/exit_code.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Reference = PersistentMemoryAllocator::Reference;

constexpr size_t kSegmentSize = 64 * 1024;
// Room on both sides of the segment, larger than the farthest reach of a
// forged 16-bit bucket number (0xFFFF counts of 4 bytes).
constexpr size_t kGuardSize = 512 * 1024;
constexpr uint8_t kGuardByte = 0xA5;
constexpr DWORD kWalkBoundMs = 60 * 1000;

// Runs `body` on a thread of its own; false when it has not ended within
// `bound_ms`. A thread still running then is stopped, and what it used is
// leaked, so that the failure is reported rather than the test stalled.
bool EndsWithin(std::function<void()> body, DWORD bound_ms = kWalkBoundMs) {
  auto* const task = new std::function<void()>(std::move(body));
  HANDLE const thread = ::CreateThread(
      nullptr, 0,
      [](void* context) -> DWORD {
        (*static_cast<std::function<void()>*>(context))();
        return 0;
      },
      task, 0, nullptr);
  if (thread == nullptr) {
    delete task;
    return false;
  }
  const bool ended = ::WaitForSingleObject(thread, bound_ms) == WAIT_OBJECT_0;
  if (ended) {
    delete task;
  } else {
    ::TerminateThread(thread, 1);
  }
  ::CloseHandle(thread);
  return ended;
}

// A segment between two guard zones of a known pattern, 8-aligned.
class GuardedSegment {
 public:
  GuardedSegment() : words_((kGuardSize * 2 + kSegmentSize) / 8, 0) {
    std::memset(bytes(), kGuardByte, kGuardSize);
    std::memset(bytes() + kGuardSize + kSegmentSize, kGuardByte, kGuardSize);
  }
  char* data() { return bytes() + kGuardSize; }
  uint32_t U32(size_t offset) {
    uint32_t value;
    std::memcpy(&value, data() + offset, 4);
    return value;
  }
  void SetU32(size_t offset, uint32_t value) { std::memcpy(data() + offset, &value, 4); }
  // The first guard byte that changed, or -1.
  ptrdiff_t ChangedGuardByte() {
    for (size_t i = 0; i < kGuardSize; ++i) {
      if (static_cast<uint8_t>(bytes()[i]) != kGuardByte) return static_cast<ptrdiff_t>(i);
      const size_t after = kGuardSize + kSegmentSize + i;
      if (static_cast<uint8_t>(bytes()[after]) != kGuardByte) return static_cast<ptrdiff_t>(after);
    }
    return -1;
  }
  // The first non-zero byte in the free part of the segment (from the free
  // pointer to the end), or -1.
  ptrdiff_t DirtyFreeByte() {
    for (size_t i = std::min<size_t>(U32(40), kSegmentSize); i < kSegmentSize; ++i) {
      if (data()[i] != 0) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }

 private:
  char* bytes() { return reinterpret_cast<char*>(words_.data()); }
  std::vector<uint64_t> words_;
};

// Where the writer put its records.
struct Written {
  Reference histogram = 0;
  Reference second = 0;
  Reference sparse = 0;
};

constexpr char kHistogramName[] = "Forged.Linear";
constexpr uint32_t kBuckets = 10;

// Ranges 0, 1, 12, ..., 100, INT_MAX.
std::unique_ptr<BucketRanges> LinearRanges() {
  auto ranges = std::make_unique<BucketRanges>(kBuckets + 1);
  InitializeLinearBucketRanges(1, 100, ranges.get());
  return ranges;
}

// A writer's segment: two linear histograms that share one ranges record
// (the first with a counts record), and one sparse histogram, all queued.
Written WriteSegment(GuardedSegment* segment, const BucketRanges* ranges) {
  Written written;
  PersistentHistogramAllocator writer(std::make_unique<PersistentMemoryAllocator>(
      segment->data(), kSegmentSize, 0, 0, "Writer", false));
  std::unique_ptr<HistogramBase> first = writer.AllocateHistogram(
      HistogramType::kLinearHistogram, kHistogramName, 1, 100, ranges, 0, &written.histogram);
  writer.FinalizeHistogram(written.histogram, true);
  first->Add(5);
  first->Add(50);
  std::unique_ptr<HistogramBase> second = writer.AllocateHistogram(
      HistogramType::kLinearHistogram, "Forged.Second", 1, 100, ranges, 0, &written.second);
  writer.FinalizeHistogram(written.second, true);
  std::unique_ptr<HistogramBase> sparse = writer.AllocateHistogram(
      HistogramType::kSparseHistogram, "Forged.Sparse", 0, 0, nullptr, 0, &written.sparse);
  writer.FinalizeHistogram(written.sparse, true);
  sparse->Add(7);
  return written;
}

PersistentHistogramData* RecordAt(GuardedSegment* segment, Reference ref) {
  return reinterpret_cast<PersistentHistogramData*>(segment->data() + ref + 16);
}

// Gives the record a ranges record of its own holding `boundaries`, and a
// checksum that matches them, as a careful forger would.
void ForgeRanges(GuardedSegment* segment, Reference ref, std::vector<int32_t> boundaries) {
  PersistentHistogramData* const record = RecordAt(segment, ref);
  PersistentMemoryAllocator memory(segment->data(), kSegmentSize, 0, 0, "", false);
  const size_t bytes = boundaries.size() * sizeof(int32_t);
  record->ranges_ref = memory.Allocate(bytes, kTypeIdRangesArray);
  void* const array = memory.GetBlockData(record->ranges_ref, kTypeIdRangesArray, bytes);
  ASSERT_NE(array, nullptr);
  std::memcpy(array, boundaries.data(), bytes);
  BucketRanges ranges(boundaries.size());
  for (size_t i = 0; i < boundaries.size(); ++i) ranges.set_range(i, boundaries[i]);
  ranges.ResetChecksum();
  record->ranges_checksum = ranges.checksum();
}

// Rewrites boundary `index` in the record's own ranges record, and the
// record's checksum to match, as a careful forger would.
void RewriteBoundary(GuardedSegment* segment, Reference ref, uint32_t index, int32_t value) {
  PersistentHistogramData* const record = RecordAt(segment, ref);
  const size_t array = record->ranges_ref + 16;
  BucketRanges ranges(record->bucket_count + 1);
  for (uint32_t i = 0; i <= record->bucket_count; ++i) {
    ranges.set_range(i, static_cast<int32_t>(segment->U32(array + i * 4)));
  }
  ranges.set_range(index, value);
  ranges.ResetChecksum();
  segment->SetU32(array + index * 4, static_cast<uint32_t>(value));
  record->ranges_checksum = ranges.checksum();
}

// What a reader made of the segment.
struct Reading {
  bool corrupt = false;
  // Per histogram record found in the queue, in order: whether a histogram
  // was made from it, and the total count of its samples after the reader's
  // own five additions (the records the tables forge hold no other count
  // the reader can see).
  std::vector<bool> made;
  std::vector<int32_t> totals;
  Reference allocated = 0;
  std::string name;
};

// Reads the segment as an importing process would, adding samples to every
// histogram it can make, then allocates and queues one record of its own.
void ReadSegment(GuardedSegment* segment, Reading* reading) {
  PersistentHistogramAllocator reader(
      std::make_unique<PersistentMemoryAllocator>(segment->data(), kSegmentSize, 0, 0, "", false));
  PersistentMemoryAllocator* const memory = reader.memory_allocator();
  PersistentMemoryAllocator::Iterator iterator(memory);
  while (const Reference ref = iterator.GetNextOfType(kTypeIdHistogram)) {
    std::unique_ptr<HistogramBase> histogram = reader.GetHistogram(ref);
    reading->made.push_back(histogram != nullptr);
    if (histogram == nullptr) {
      reading->totals.push_back(-1);
      continue;
    }
    for (int32_t value : {-5, 0, 3, 500, std::numeric_limits<int32_t>::max()}) {
      histogram->Add(value);
    }
    reading->totals.push_back(histogram->SnapshotSamples()->TotalCount());
  }
  reading->name = memory->Name();
  reading->allocated = memory->Allocate(24, 0x1234);
  memory->MakeIterable(reading->allocated);
  reading->corrupt = memory->IsCorrupt();
}

class ForgedSegmentTest : public testing::Test {
 protected:
  void SetUp() override { recorder_ = StatisticsRecorder::CreateTemporaryForTesting(); }
  void TearDown() override {
    GlobalHistogramAllocator::ReleaseForTesting();
    recorder_.reset();
  }

  std::unique_ptr<StatisticsRecorder> recorder_;
  // For a global allocator: outlives the histograms that the recorder holds.
  GuardedSegment global_segment_;
};

// The histogram records' forgeries: the record is refused, or the forged
// part is ignored; the segment stays usable.
TEST_F(ForgedSegmentTest, ForgedHistogramRecordsAreRefusedOrIgnored) {
  enum Outcome { kRefused, kIgnored };
  struct Case {
    const char* name;
    std::function<void(GuardedSegment*, const Written&)> forge;
    Outcome outcome;
  };
  const auto word = [](uint32_t bucket, uint32_t count) { return bucket | count << 16; };
  const auto set_word = [](uint32_t value) {
    return [value](GuardedSegment* s, const Written& w) {
      RecordAt(s, w.histogram)->samples_metadata.single_sample.store(value);
      RecordAt(s, w.histogram)->counts_ref.store(0);
    };
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {"single-sample bucket 0x2000", set_word(word(0x2000, 3)), kIgnored},
      {"single-sample bucket 0xFFF0", set_word(word(0xFFF0, 1)), kIgnored},
      {"single-sample bucket one past the last", set_word(word(kBuckets, 1)), kIgnored},
      {"single-sample bucket 0xFFFE, count 0xFFFF", set_word(word(0xFFFE, 0xFFFF)), kIgnored},
      {"first boundary 5",
       [](GuardedSegment* s, const Written& w) {
         ForgeRanges(s, w.histogram, {5, 6, 12, 23, 34, 45, 56, 67, 78, 100, kMax});
       },
       kRefused},
      {"last boundary 1000",
       [](GuardedSegment* s, const Written& w) {
         ForgeRanges(s, w.histogram, {0, 1, 12, 23, 34, 45, 56, 67, 78, 100, 1000});
       },
       kRefused},
      {"negative first boundary",
       [](GuardedSegment* s, const Written& w) {
         ForgeRanges(s, w.histogram, {-10, 1, 12, 23, 34, 45, 56, 67, 78, 100, kMax});
       },
       kRefused},
      {"boundaries out of order",
       [](GuardedSegment* s, const Written& w) {
         ForgeRanges(s, w.histogram, {0, 1, 12, 34, 23, 45, 56, 67, 78, 100, kMax});
       },
       kRefused},
      {"ranges checksum",
       [](GuardedSegment* s, const Written& w) { RecordAt(s, w.histogram)->ranges_checksum ^= 1; },
       kRefused},
      {"one bucket",
       [](GuardedSegment* s, const Written& w) { RecordAt(s, w.histogram)->bucket_count = 1; },
       kRefused},
      {"more buckets than the ranges record",
       [](GuardedSegment* s, const Written& w) {
         RecordAt(s, w.histogram)->bucket_count = kBuckets + 1;
       },
       kRefused},
      {"0x3FFFFFFE buckets",
       [](GuardedSegment* s, const Written& w) {
         RecordAt(s, w.histogram)->bucket_count = 0x3FFFFFFE;
       },
       kRefused},
      {"ranges reference to the record itself",
       [](GuardedSegment* s, const Written& w) {
         RecordAt(s, w.histogram)->ranges_ref = w.histogram;
       },
       kRefused},
      {"ranges reference past the end",
       [](GuardedSegment* s, const Written& w) {
         RecordAt(s, w.histogram)->ranges_ref = kSegmentSize - 8;
       },
       kRefused},
      {"counts record too small",
       [](GuardedSegment* s, const Written& w) {
         // The ranges record: room for 11 of the 20 counts.
         RecordAt(s, w.histogram)->counts_ref.store(RecordAt(s, w.histogram)->ranges_ref);
       },
       kRefused},
      {"counts reference to the record itself",
       [](GuardedSegment* s, const Written& w) {
         RecordAt(s, w.histogram)->counts_ref.store(w.histogram);
       },
       kIgnored},
      {"histogram type 99",
       [](GuardedSegment* s, const Written& w) { RecordAt(s, w.histogram)->histogram_type = 99; },
       kRefused},
      {"name without its NUL",
       [](GuardedSegment* s, const Written& w) {
         char* const name = RecordAt(s, w.histogram)->name;
         std::memset(name, 'x', s->U32(w.histogram) - 16 - 80);
       },
       kRefused},
      {"name that does not hash to the id",
       [](GuardedSegment* s, const Written& w) { RecordAt(s, w.histogram)->name[0] = 'G'; },
       kRefused},
      {"logged id neither the id nor the id + 1",
       [](GuardedSegment* s, const Written& w) {
         RecordAt(s, w.histogram)->logged_metadata.id += 2;
       },
       kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedSegment segment;
    const std::unique_ptr<BucketRanges> ranges = LinearRanges();
    const Written written = WriteSegment(&segment, ranges.get());
    c.forge(&segment, written);
    Reading reading;
    ASSERT_TRUE(EndsWithin([&] { ReadSegment(&segment, &reading); }))
        << "the reader did not finish within " << kWalkBoundMs << " ms";
    EXPECT_EQ(segment.ChangedGuardByte(), -1);
    EXPECT_EQ(segment.DirtyFreeByte(), -1);
    EXPECT_FALSE(reading.corrupt);
    ASSERT_EQ(reading.made.size(), 3u);
    // The forged record first, then the two untouched ones.
    EXPECT_EQ(reading.made[0], c.outcome == kIgnored);
    if (c.outcome == kIgnored) {
      EXPECT_EQ(reading.totals[0], 5);
    }
    EXPECT_TRUE(reading.made[1]);
    EXPECT_EQ(reading.totals[1], 5);
    EXPECT_TRUE(reading.made[2]);
    EXPECT_NE(reading.allocated, 0u);
  }
}

// A forged single-sample word whose bucket lies past the counts: the word's
// count is dropped when the counts are mounted, never written past them.
TEST_F(ForgedSegmentTest, ForgedSingleSampleWordWritesNothingPastTheCounts) {
  GuardedSegment segment;
  const std::unique_ptr<BucketRanges> ranges = LinearRanges();
  const Written written = WriteSegment(&segment, ranges.get());
  PersistentHistogramData* const record = RecordAt(&segment, written.second);
  record->samples_metadata.single_sample.store(0x2000 | 3 << 16);
  PersistentHistogramAllocator reader(
      std::make_unique<PersistentMemoryAllocator>(segment.data(), kSegmentSize, 0, 0, "", false));
  std::unique_ptr<HistogramBase> histogram = reader.GetHistogram(written.second);
  ASSERT_NE(histogram, nullptr);
  // Two buckets: the counts are made and the word's count moved (or not).
  histogram->Add(50);
  histogram->Add(500);
  const Reference counts = record->counts_ref.load();
  ASSERT_NE(counts, 0u);
  EXPECT_EQ(segment.U32(counts), 16u + 2 * kBuckets * 4);
  EXPECT_EQ(segment.DirtyFreeByte(), -1);
  EXPECT_EQ(segment.ChangedGuardByte(), -1);
  std::unique_ptr<HistogramSamples> samples = histogram->SnapshotSamples();
  EXPECT_EQ(samples->TotalCount(), 2);
  EXPECT_EQ(samples->GetCount(50), 1);
  EXPECT_EQ(samples->GetCount(500), 1);
}

// Forgeries of the segment's structure: the reader marks the segment
// corrupt (or refuses to allocate past its end) and finishes.
TEST_F(ForgedSegmentTest, ForgedSegmentsAreMarkedCorrupt) {
  struct Case {
    const char* name;
    std::function<void(GuardedSegment*, const Written&)> forge;
    bool corrupt;
  };
  const auto set = [](size_t offset, uint32_t value) {
    return [offset, value](GuardedSegment* s, const Written&) { s->SetU32(offset, value); };
  };
  const Case cases[] = {
      {"version 3", set(12, 3), true},
      {"size 0", set(4, 0), true},
      {"free pointer 0", set(40, 0), true},
      {"tail 0", set(44, 0), true},
      {"queue cookie 0", set(52, 0), true},
      {"queue next 0", set(60, 0), true},
      {"unknown cookie", set(0, 0x12345678), true},
      {"corrupt flag already set", set(36, 1), true},
      {"free pointer not a multiple of 8",
       [](GuardedSegment* s, const Written&) { s->SetU32(40, s->U32(40) + 4); }, true},
      {"queue head past the end", set(60, kSegmentSize + 64), true},
      {"queue head not a multiple of 8", set(60, 68), true},
      {"tail past the end", set(44, kSegmentSize + 64), true},
      {"block size past the end",
       [](GuardedSegment* s, const Written& w) { s->SetU32(w.histogram, 0x7FFFFFF0); }, true},
      {"block cookie",
       [](GuardedSegment* s, const Written& w) { s->SetU32(w.second + 4, 0x11111111); }, true},
      {"queue loops back",
       [](GuardedSegment* s, const Written& w) { s->SetU32(w.sparse + 12, w.histogram); }, true},
      {"queue loops on its last block",
       [](GuardedSegment* s, const Written& w) {
         s->SetU32(w.second + 12, w.second);
         s->SetU32(44, w.second);
       },
       true},
      {"blocks overlap: next inside the previous block",
       [](GuardedSegment* s, const Written& w) { s->SetU32(w.histogram + 12, w.histogram + 16); },
       true},
      {"name block without its NUL",
       [](GuardedSegment* s, const Written&) {
         const uint32_t name = s->U32(24);
         std::memset(s->data() + name + 16, 'n', s->U32(name) - 16);
       },
       true},
      {"free pointer past the end", set(40, 0x7FFFFFF8), false},
      {"name reference past the end", set(24, kSegmentSize + 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedSegment segment;
    const std::unique_ptr<BucketRanges> ranges = LinearRanges();
    const Written written = WriteSegment(&segment, ranges.get());
    c.forge(&segment, written);
    Reading reading;
    ASSERT_TRUE(EndsWithin([&] { ReadSegment(&segment, &reading); }))
        << "the reader did not finish within " << kWalkBoundMs << " ms";
    EXPECT_EQ(segment.ChangedGuardByte(), -1);
    EXPECT_EQ(reading.corrupt, c.corrupt);
    if (c.corrupt) {
      EXPECT_EQ(segment.U32(36) & PersistentMemoryAllocator::kFlagCorrupt,
                PersistentMemoryAllocator::kFlagCorrupt);
      EXPECT_EQ(reading.allocated, 0u);
    }
    // A read-only reader of the same bytes finishes too and changes nothing.
    std::vector<char> before(segment.data(), segment.data() + kSegmentSize);
    bool read_only_corrupt = false;
    ASSERT_TRUE(EndsWithin([&] {
      PersistentMemoryAllocator memory(segment.data(), kSegmentSize, 0, 0, "", true);
      PersistentMemoryAllocator::Iterator iterator(&memory);
      uint32_t type = 0;
      while (iterator.GetNext(&type) != 0) {
      }
      memory.Name();
      read_only_corrupt = memory.IsCorrupt();
    }));
    EXPECT_TRUE(std::memcmp(before.data(), segment.data(), kSegmentSize) == 0);
    if (c.corrupt) {
      EXPECT_TRUE(read_only_corrupt);
    }
  }
}

// Queuing a record over a queue that loops ends, and marks the segment.
TEST_F(ForgedSegmentTest, MakeIterableOverALoopingQueueEnds) {
  GuardedSegment segment;
  const std::unique_ptr<BucketRanges> ranges = LinearRanges();
  const Written written = WriteSegment(&segment, ranges.get());
  // The tail (the sparse sample record) points back at an earlier block.
  const Reference tail = segment.U32(44);
  ASSERT_NE(segment.U32(tail + 12), 0u);
  segment.SetU32(tail + 12, written.second);
  PersistentMemoryAllocator memory(segment.data(), kSegmentSize, 0, 0, "", false);
  const Reference ref = memory.Allocate(24, 0x1234);
  ASSERT_NE(ref, 0u);
  ASSERT_TRUE(EndsWithin([&] { memory.MakeIterable(ref); }))
      << "MakeIterable did not return within " << kWalkBoundMs << " ms";
  EXPECT_TRUE(memory.IsCorrupt());
  EXPECT_EQ(segment.ChangedGuardByte(), -1);
}

std::atomic<int> g_corruption_lines{0};

bool CountCorruptionLines(int /*severity*/, const char* /*file*/, int /*line*/,
                          size_t /*message_start*/, const std::string& text) {
  if (text.find("Corruption detected in shared-memory segment.") != std::string::npos) {
    g_corruption_lines.fetch_add(1);
  }
  return true;
}

// With the tracking histograms in the segment itself, the damage found by an
// allocation is reported once, and the allocation returns.
TEST_F(ForgedSegmentTest, DamageFoundByAllocateIsReportedOnceWithTrackingHistograms) {
  GuardedSegment& segment = global_segment_;
  GlobalHistogramAllocator::CreateWithPersistentMemory(segment.data(), kSegmentSize, 0, 0,
                                                       "Tracked");
  PersistentMemoryAllocator* const memory = GlobalHistogramAllocator::Get()->memory_allocator();
  memory->CreateTrackingHistograms("Tracked");
  // Free pointer no longer a multiple of 8: every allocation finds it.
  segment.SetU32(40, segment.U32(40) + 4);
  g_corruption_lines.store(0);
  SetLogMessageHandler(&CountCorruptionLines);
  Reference allocated = 1;
  const bool ended = EndsWithin([&] { allocated = memory->Allocate(16, 9); });
  SetLogMessageHandler(nullptr);
  if (!ended) {
    // The stuck thread holds the errors histogram's lock: keep everything.
    (void)GlobalHistogramAllocator::ReleaseForTesting().release();
    (void)recorder_.release();
  }
  ASSERT_TRUE(ended) << "Allocate did not return within " << kWalkBoundMs << " ms";
  EXPECT_EQ(allocated, 0u);
  EXPECT_EQ(g_corruption_lines.load(), 1);
  EXPECT_TRUE(memory->IsCorrupt());
  EXPECT_EQ(segment.U32(36) & PersistentMemoryAllocator::kFlagCorrupt,
            PersistentMemoryAllocator::kFlagCorrupt);
  HistogramBase* const errors =
      StatisticsRecorder::FindHistogram("UMA.PersistentAllocator.Tracked.Errors");
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors->SnapshotSamples()->GetCount(1), 1);
}

// Boundaries that do not run from 0 to INT_MAX are refused when the
// histogram is made, before any sample can miss every bucket.
TEST_F(ForgedSegmentTest, RangesNotSpanningEverySampleAreRefused) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const std::vector<int32_t> forgeries[] = {
      {5, 6, 12, 23, 34, 45, 56, 67, 78, 100, kMax},
      {-10, 1, 12, 23, 34, 45, 56, 67, 78, 100, kMax},
      {0, 1, 12, 23, 34, 45, 56, 67, 78, 100, 1000},
      {0, 1, 12, 23, 34, 45, 56, 67, 78, 100, kMax - 1},
  };
  for (const std::vector<int32_t>& boundaries : forgeries) {
    SCOPED_TRACE(testing::Message() << boundaries.front() << " .. " << boundaries.back());
    GuardedSegment segment;
    const std::unique_ptr<BucketRanges> ranges = LinearRanges();
    const Written written = WriteSegment(&segment, ranges.get());
    ForgeRanges(&segment, written.histogram, boundaries);
    PersistentHistogramAllocator reader(
        std::make_unique<PersistentMemoryAllocator>(segment.data(), kSegmentSize, 0, 0, "", false));
    EXPECT_EQ(reader.GetHistogram(written.histogram), nullptr);
    EXPECT_NE(reader.GetHistogram(written.second), nullptr);
  }
}

// Another process rewrites the record while a reader makes a histogram of
// it, after the reader read the values and before it used them: what the
// reader checked is what it uses.
TEST_F(ForgedSegmentTest, RecordRewrittenWhileReadIsUsedAsChecked) {
  struct Case {
    const char* name;
    std::function<void(GuardedSegment*, const Written&)> rewrite;
  };
  const Case cases[] = {
      {"first boundary -10, checksum to match",
       [](GuardedSegment* s, const Written& w) { RewriteBoundary(s, w.histogram, 0, -10); }},
      {"last boundary 1000, checksum to match",
       [](GuardedSegment* s, const Written& w) {
         RewriteBoundary(s, w.histogram, kBuckets, 1000);
       }},
      {"a ranges record of its own",
       [](GuardedSegment* s, const Written& w) {
         ForgeRanges(
             s, w.histogram,
             {-10, 1, 12, 23, 34, 45, 56, 67, 78, 100, std::numeric_limits<int32_t>::max()});
       }},
      {"name",
       [](GuardedSegment* s, const Written& w) { RecordAt(s, w.histogram)->name[0] = 'G'; }},
      {"name without its NUL",
       [](GuardedSegment* s, const Written& w) {
         std::memset(RecordAt(s, w.histogram)->name, 'x', s->U32(w.histogram) - 16 - 80);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedSegment segment;
    const std::unique_ptr<BucketRanges> ranges = LinearRanges();
    const Written written = WriteSegment(&segment, ranges.get());
    PersistentHistogramAllocator reader(
        std::make_unique<PersistentMemoryAllocator>(segment.data(), kSegmentSize, 0, 0, "", false));
    int rewrites = 0;
    reader.SetRecordReadHookForTesting(BindRepeating(
        [](const Case* c, GuardedSegment* segment, const Written* written, int* rewrites) {
          if ((*rewrites)++ == 0) c->rewrite(segment, *written);
        },
        &c, &segment, &written, &rewrites));
    std::unique_ptr<HistogramBase> histogram = reader.GetHistogram(written.histogram);
    ASSERT_EQ(rewrites, 1);
    ASSERT_NE(histogram, nullptr);
    EXPECT_STREQ(histogram->histogram_name(), kHistogramName);
    const BucketRanges* const used = static_cast<Histogram*>(histogram.get())->bucket_ranges();
    ASSERT_EQ(used->bucket_count(), kBuckets);
    for (uint32_t i = 0; i <= kBuckets; ++i) {
      ASSERT_EQ(used->range(i), ranges->range(i)) << "boundary " << i;
    }
    // Every sample finds its bucket: the writer's two, then the reader's.
    for (int32_t value : {-5, 0, 100, std::numeric_limits<int32_t>::max()}) {
      histogram->Add(value);
    }
    EXPECT_EQ(histogram->SnapshotSamples()->TotalCount(), 6);
    EXPECT_EQ(segment.ChangedGuardByte(), -1);
  }
}

// A record another process wrote under a name this process uses for
// another kind gets the do-nothing histogram, never a stop: a bucketed
// record under a name recorded here as sparse, and one under the name of
// the sparse report that a refused request records to.
TEST_F(ForgedSegmentTest, ForeignRecordOfAnotherKindIsRefused) {
  // Runs in a child: a stop there fails the expectation instead of the
  // whole test program.
  const auto other_process_then_this_one = [this] {
    GlobalHistogramAllocator::CreateWithPersistentMemory(global_segment_.data(), kSegmentSize, 0, 0,
                                                         "");
    {
      PersistentHistogramAllocator other_process(std::make_unique<PersistentMemoryAllocator>(
          global_segment_.data(), kSegmentSize, 0, 0, "", false));
      const std::unique_ptr<BucketRanges> ranges = LinearRanges();
      const struct {
        HistogramType type;
        const char* name;
      } kForeign[] = {
          {HistogramType::kLinearHistogram, "Forged.MeantSparse"},
          {HistogramType::kLinearHistogram, "Histogram.MismatchedConstructionArguments"},
          {HistogramType::kSparseHistogram, "Forged.MeantLinear"},
      };
      for (const auto& foreign : kForeign) {
        const bool bucketed = foreign.type != HistogramType::kSparseHistogram;
        Reference ref = 0;
        other_process.AllocateHistogram(foreign.type, foreign.name, bucketed ? 1 : 0,
                                        bucketed ? 100 : 0, bucketed ? ranges.get() : nullptr, 0,
                                        &ref);
        other_process.FinalizeHistogram(ref, true);
      }
      // A writer may also clear the flag that says the record is shared.
      Reference unflagged = 0;
      other_process.AllocateHistogram(HistogramType::kLinearHistogram,
                                      "Forged.UnflaggedMeantSparse", 1, 100, ranges.get(), 0,
                                      &unflagged);
      RecordAt(&global_segment_, unflagged)->flags = 0;
      other_process.FinalizeHistogram(unflagged, true);
    }
    HistogramBase* const sparse = SparseHistogram::GetOrCreate("Forged.MeantSparse", 0);
    sparse->Add(3);
    HistogramBase* const unflagged_sparse =
        SparseHistogram::GetOrCreate("Forged.UnflaggedMeantSparse", 0);
    unflagged_sparse->Add(3);
    // Refused for its kind, which records a refusal report.
    HistogramBase* const linear = LinearHistogram::GetOrCreate("Forged.MeantLinear", 1, 100, 10, 0);
    linear->Add(3);
    const bool refused = sparse->GetHistogramType() == HistogramType::kDummyHistogram &&
                         unflagged_sparse->GetHistogramType() == HistogramType::kDummyHistogram &&
                         linear->GetHistogramType() == HistogramType::kDummyHistogram;
    std::exit(refused ? 7 : 1);
  };
  EXPECT_EXIT_CODE(other_process_then_this_one(), 7u);
}

}  // namespace
}  // namespace base
