// Sparse histograms: exact values counted in maps under a lock.

#include "base/metrics/sparse_histogram.h"

#include "base/check.h"
#include "base/containers/serial_buffer.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

// Looks the name up first and creates a histogram only when none is found. It is persistent when a
// global allocator exists and returns one; otherwise it goes on the heap with two SampleMaps keyed
// by the name's hash.
HistogramBase* SparseHistogram::GetOrCreate(const char* name, int32_t flags) {
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(name);
  if (histogram == nullptr) {
    GlobalHistogramAllocator* const persistent = GlobalHistogramAllocator::Get();
    PersistentMemoryAllocator::Reference record = 0;
    std::unique_ptr<HistogramBase> created;
    if (persistent != nullptr) {
      created = persistent->AllocateHistogram(HistogramType::kSparseHistogram, name, 0, 0, nullptr,
                                              flags, &record);
    }
    if (created == nullptr) {
      const char* const interned = InternHistogramName(name);
      const uint64_t id = HashHistogramName(interned);
      created.reset(new SparseHistogram(interned, std::make_unique<SampleMap>(id),
                                        std::make_unique<SampleMap>(id)));
      // kIsPersistentFlag is cleared because these samples live on the heap.
      created->SetFlags(flags & ~kIsPersistentFlag);
    }
    HistogramBase* const candidate = created.release();
    // Another thread may have registered the same name meanwhile; then the registered histogram is
    // returned and the candidate is deleted.
    histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(candidate);
    // The persistent record is finalised either way and is told whether its histogram was the one
    // registered.
    if (record != 0) persistent->FinalizeHistogram(record, histogram == candidate);
  }
  if (histogram->GetHistogramType() != HistogramType::kSparseHistogram) {
    // A heap histogram of another kind is this process's own mistake; a
    // persistent one may come from a record another process wrote, and is
    // refused. Not reported: the report is itself sparse, and its own name
    // may be the one taken.
    CHECK((histogram->flags() & kIsPersistentFlag) != 0);
    return DummyHistogram::GetInstance();
  }
  return histogram;
}

std::unique_ptr<HistogramBase> SparseHistogram::CreateWithSamples(
    const char* name, std::unique_ptr<HistogramSamples> unlogged,
    std::unique_ptr<HistogramSamples> logged) {
  return std::unique_ptr<HistogramBase>(
      new SparseHistogram(name, std::move(unlogged), std::move(logged)));
}

SparseHistogram::SparseHistogram(const char* name, std::unique_ptr<HistogramSamples> unlogged,
                                 std::unique_ptr<HistogramSamples> logged)
    : HistogramBase(name), unlogged_(std::move(unlogged)), logged_(std::move(logged)) {}

SparseHistogram::~SparseHistogram() = default;

uint64_t SparseHistogram::NameHash() const { return unlogged_->id(); }

HistogramType SparseHistogram::GetHistogramType() const { return HistogramType::kSparseHistogram; }

bool SparseHistogram::HasConstructionArguments(int32_t /*minimum*/, int32_t /*maximum*/,
                                               size_t /*bucket_count*/) const {
  // Sparse histograms take no minimum, maximum or bucket count, so these arguments never match.
  return false;
}

void SparseHistogram::Add(int32_t value) { AddCount(value, 1); }

void SparseHistogram::AddCount(int32_t value, int32_t count) {
  // Zero and negative counts are dropped without a lock or record, so AddCount(3, 0) and
  // AddCount(3, -2) change nothing.
  if (count <= 0) return;
  LockScope scope(lock_);
  unlogged_->Accumulate(value, count);
}

void SparseHistogram::AddSamples(const HistogramSamples& samples) {
  LockScope scope(lock_);
  unlogged_->Add(samples);
}

bool SparseHistogram::AddSamplesFromSerialBuffer(SerialBufferReader* reader) {
  LockScope scope(lock_);
  return unlogged_->AddFromSerialBuffer(reader);
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotSamples() const {
  // The map is built outside the lock; copying both unlogged and logged counts gives every sample
  // ever recorded.
  auto snapshot = std::make_unique<SampleMap>(NameHash());
  LockScope scope(lock_);
  snapshot->Add(*unlogged_);
  snapshot->Add(*logged_);
  return snapshot;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotDelta() {
  auto snapshot = std::make_unique<SampleMap>(NameHash());
  LockScope scope(lock_);
  // The delta is what is unlogged. Taking it, removing it from unlogged and adding it to logged
  // all happen under one lock, so no AddCount can run between the steps.
  snapshot->Add(*unlogged_);
  unlogged_->Subtract(*snapshot);
  logged_->Add(*snapshot);
  return snapshot;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotFinalDelta() const {
  auto snapshot = std::make_unique<SampleMap>(NameHash());
  LockScope scope(lock_);
  // Only flags and copies: the unlogged counts stay where they are, unlike in SnapshotDelta.
  final_delta_created_ = true;
  snapshot->Add(*unlogged_);
  return snapshot;
}

ValueDict SparseHistogram::ToGraphDict() const { return GraphDictFromSamples(*SnapshotSamples()); }

void SparseHistogram::SerializeInfo(SerialBuffer* buffer) const {
  // Only the name and flags are written, since there are no bucket parameters.
  buffer->WriteBytes(histogram_name());
  buffer->WriteInt(flags());
}

ValueDict SparseHistogram::GetParameters() const {
  ValueDict parameters;
  parameters.SetCString("type", HistogramTypeToString(HistogramType::kSparseHistogram));
  return parameters;
}

}  // namespace base
