// Histogram records in a persistent segment, the global allocator and the
// sparse sample records.

#include "base/metrics/persistent_histogram_allocator.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

using Reference = PersistentMemoryAllocator::Reference;

// Installed at most once through a compare-exchange in CreateWithPersistentMemory and read with
// acquire ordering, so a reader that sees the pointer also sees the finished allocator.
std::atomic<GlobalHistogramAllocator*> g_histogram_allocator{nullptr};

// Enough records to be worth a lock round, once one of the wanted id came.
constexpr int kMinRecordsPerLoad = 10;

// With the 88-byte record and its 8-byte name array at the end, this is 80: the bytes before the
// name, which every record has whatever its name's length.
constexpr size_t kFixedRecordSize = offsetof(PersistentHistogramData, name);

// These types need a ranges array and a counts array in the segment; any other type, such as
// sparse, is complete without them.
bool IsBucketed(HistogramType type) {
  return type == HistogramType::kHistogram || type == HistogramType::kLinearHistogram ||
         type == HistogramType::kBooleanHistogram || type == HistogramType::kCustomHistogram;
}

}  // namespace

PersistentSampleMapRecords::PersistentSampleMapRecords(
    PersistentSparseHistogramDataManager* manager, uint64_t id)
    : manager_(manager), id_(id) {}

PersistentSampleMapRecords::~PersistentSampleMapRecords() = default;

// Hands out records_ in order through seen_. Once all are seen, it asks the manager to scan
// further, and returns 0 only when that scan adds nothing for this id.
Reference PersistentSampleMapRecords::GetNext() {
  if (seen_ == records_.size() && !manager_->LoadRecords(this)) return 0;
  if (seen_ == records_.size()) return 0;
  return records_[seen_++];
}

// The record is filled before MakeIterable queues it, so a reader walking the queue never meets it
// without its id. When the block cannot be had, 0 is returned and nothing is queued.
Reference PersistentSampleMapRecords::CreateNew(int32_t value) {
  PersistentMemoryAllocator* const allocator = manager_->allocator();
  const Reference ref = allocator->Allocate(sizeof(PersistentSampleRecord), kTypeIdSampleRecord);
  auto* const record = static_cast<PersistentSampleRecord*>(
      allocator->GetBlockData(ref, kTypeIdSampleRecord, sizeof(PersistentSampleRecord)));
  if (record == nullptr) return 0;
  record->id = id_;
  record->value = value;
  record->count = 0;
  allocator->MakeIterable(ref);
  return ref;
}

PersistentSparseHistogramDataManager::PersistentSparseHistogramDataManager(
    PersistentMemoryAllocator* allocator)
    : allocator_(allocator), record_iterator_(allocator) {}

PersistentSparseHistogramDataManager::~PersistentSparseHistogramDataManager() = default;

// The caller must hold lock_. The map owns the records and creates them on first use, so the
// returned pointer stays valid as long as the manager does, even while other ids are added.
PersistentSampleMapRecords* PersistentSparseHistogramDataManager::GetRecordsLocked(uint64_t id) {
  std::unique_ptr<PersistentSampleMapRecords>& records = records_[id];
  if (records == nullptr) records = std::make_unique<PersistentSampleMapRecords>(this, id);
  return records.get();
}

// Only seen_ is reset: records_ keeps what earlier scans loaded, so a new user replays them from
// the start without reading the segment again.
PersistentSampleMapRecords* PersistentSparseHistogramDataManager::UseSampleMapRecords(
    uint64_t id, const void* user) {
  LockScope scope(lock_);
  PersistentSampleMapRecords* const records = GetRecordsLocked(id);
  records->user_ = user;
  records->seen_ = 0;
  return records;
}

// Records that other ids' scans already found for this id (found_) are taken first. The one shared
// iterator then goes on, and each record of another id is parked in that id's found_, so the
// segment is walked once for all ids.
bool PersistentSparseHistogramDataManager::LoadRecords(PersistentSampleMapRecords* records) {
  LockScope scope(lock_);
  size_t found = records->found_.size();
  records->records_.insert(records->records_.end(), records->found_.begin(), records->found_.end());
  records->found_.clear();
  int read = 0;
  while (true) {
    const Reference ref = record_iterator_.GetNextOfType(kTypeIdSampleRecord);
    if (ref == 0) break;
    ++read;
    const auto* const record = static_cast<const PersistentSampleRecord*>(
        allocator_->GetBlockData(ref, kTypeIdSampleRecord, sizeof(PersistentSampleRecord)));
    // An unreadable record is skipped, but it still counts toward read.
    if (record == nullptr) continue;
    if (record->id == records->id_) {
      records->records_.push_back(ref);
      ++found;
    } else {
      GetRecordsLocked(record->id)->found_.push_back(ref);
    }
    // If 25 records of other ids come before one of this id, the scan stops after the 26th. If
    // found_ already held 2 records, found starts at 2, so the scan stops after 10 reads, or
    // earlier when the iterator runs out.
    if (found > 0 && read >= kMinRecordsPerLoad) break;
  }
  // This is true when found_ alone supplied records, even if the iterator yielded none.
  return found > 0;
}

PersistentHistogramAllocator::PersistentHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : memory_allocator_(std::move(memory)),
      sparse_histogram_data_manager_(memory_allocator_.get()) {}

PersistentHistogramAllocator::~PersistentHistogramAllocator() = default;

// The record is allocated and filled, its ranges are put in the segment or reused, and then the
// histogram is built from the record as a reader would build it. The record is not made iterable
// here; FinalizeHistogram does that after registration.
std::unique_ptr<HistogramBase> PersistentHistogramAllocator::AllocateHistogram(
    HistogramType type, StringSpan name, int32_t minimum, int32_t maximum,
    const BucketRanges* ranges, int32_t flags, Reference* ref_out) {
  *ref_out = 0;
  PersistentMemoryAllocator* const memory = memory_allocator_.get();
  if (memory->IsCorrupt()) return nullptr;
  // "Test.Exp" needs 80 + 8 + 1 = 89 bytes, more than the struct's 88. A name of 7 chars or fewer
  // fits in the struct's own name array.
  const size_t record_size =
      std::max(kFixedRecordSize + name.size() + 1, sizeof(PersistentHistogramData));
  const Reference ref = memory->Allocate(record_size, kTypeIdHistogram);
  auto* const data = static_cast<PersistentHistogramData*>(
      memory->GetBlockData(ref, kTypeIdHistogram, record_size));
  if (data == nullptr) return nullptr;
  // This zeroes the fixed part and the 8-byte name array, so ids, counts_ref and metadata start at
  // 0 before any field is set.
  std::memset(static_cast<void*>(data), 0, kFixedRecordSize + 8);
  std::memcpy(data->name, name.data(), name.size());
  data->name[name.size()] = '\0';
  data->histogram_type = static_cast<int32_t>(type);
  data->flags = flags | HistogramBase::kIsPersistentFlag;

  bool complete = !IsBucketed(type);
  if (!complete && ranges != nullptr && ranges->bucket_count() != 0) {
    const size_t bucket_count = ranges->bucket_count();
    // Ranges that are already in the segment are shared. The tests see a second histogram with
    // equal ranges point at the same block.
    Reference ranges_ref = ranges->persistent_reference();
    if (ranges_ref == 0) {
      // 50 buckets have 51 boundaries: 51 * 4 = 204 bytes.
      const size_t ranges_bytes = (bucket_count + 1) * sizeof(int32_t);
      ranges_ref = memory->Allocate(ranges_bytes, kTypeIdRangesArray);
      if (void* const array = memory->GetBlockData(ranges_ref, kTypeIdRangesArray, ranges_bytes)) {
        std::memcpy(array, ranges->ranges().data(), ranges_bytes);
        // Recording the reference lets later histograms with these ranges reuse the block.
        ranges->set_persistent_reference(ranges_ref);
      } else {
        // Without a ranges block the record stays incomplete, and no histogram is made over it.
        ranges_ref = 0;
      }
    }
    if (ranges_ref != 0) {
      data->minimum = minimum;
      data->maximum = maximum;
      data->bucket_count = static_cast<uint32_t>(bucket_count);
      data->ranges_ref = ranges_ref;
      data->ranges_checksum = ranges->checksum();
      complete = true;
    }
  }
  std::unique_ptr<HistogramBase> histogram =
      complete ? CreateHistogram(data, std::string(name.data(), name.size())) : nullptr;
  if (histogram == nullptr) {
    // A half-filled record must reach no reader: the caller gets no
    // reference to publish, and the record is abandoned.
    memory->ChangeType(ref, 0, kTypeIdHistogram, false);
    return nullptr;
  }
  *ref_out = ref;
  // ImportHistogramsToStatisticsRecorder skips this reference.
  last_created_.store(ref, std::memory_order_relaxed);
  return histogram;
}

// Only a registered histogram's record is queued for readers. A losing record's type becomes 0, so
// iteration by type never yields it.
void PersistentHistogramAllocator::FinalizeHistogram(Reference ref, bool registered) {
  if (registered) {
    memory_allocator_->MakeIterable(ref);
  } else {
    memory_allocator_->ChangeType(ref, 0, kTypeIdHistogram, false);
  }
}

std::unique_ptr<HistogramBase> PersistentHistogramAllocator::GetHistogram(Reference ref) {
  PersistentMemoryAllocator* const memory = memory_allocator_.get();
  auto* const data = static_cast<PersistentHistogramData*>(
      memory->GetBlockData(ref, kTypeIdHistogram, sizeof(PersistentHistogramData)));
  if (data == nullptr) return nullptr;
  const size_t length = memory->GetAllocSize(ref);
  // The name may fill the block to its end: a 89-byte block gives 9 bytes here, 8 for "Test.Exp"
  // and its terminator.
  const size_t name_room = length - kFixedRecordSize;
  std::string name(data->name, name_room);
  const size_t name_length = name.find('\0');
  // A name that is empty or has no terminator within the block is refused.
  if (name_length == 0 || name_length == std::string::npos) return nullptr;
  name.resize(name_length);
  const uint64_t id = data->samples_metadata.id;
  const uint64_t logged_id = data->logged_metadata.id;
  // Bucketed histograms give both sample vectors the same id, while sparse ones give the logged
  // map id + 1, so either form is accepted.
  if (id == 0 || (logged_id != id && logged_id != id + 1)) return nullptr;
  // The name must hash to the stored id, so a damaged name or id is refused.
  if (HashHistogramName(name) != id) return nullptr;
  return CreateHistogram(data, name);
}

std::unique_ptr<HistogramBase> PersistentHistogramAllocator::CreateHistogram(
    PersistentHistogramData* data, const std::string& name) {
  // The histogram outlives no copy of its name, and the segment's copy may
  // change under it.
  const char* const stable_name = InternHistogramName(name);
  // The samples map or vector uses this id and the sparse logged map uses id + 1, matching what
  // GetHistogram accepts.
  const uint64_t id = HashHistogramName(name);
  const HistogramType type = static_cast<HistogramType>(data->histogram_type);
  // Whatever the writer left in the record, a histogram built on it is
  // persistent: code that tells shared histograms apart relies on the flag.
  const int32_t flags = data->flags | HistogramBase::kIsPersistentFlag;
  if (type == HistogramType::kSparseHistogram) {
    std::unique_ptr<HistogramBase> histogram = SparseHistogram::CreateWithSamples(
        stable_name, std::make_unique<PersistentSampleMap>(id, this, &data->samples_metadata),
        std::make_unique<PersistentSampleMap>(id + 1, this, &data->logged_metadata));
    histogram->SetFlags(flags);
    return histogram;
  }
  if (!IsBucketed(type)) return nullptr;
  PersistentMemoryAllocator* const memory = memory_allocator_.get();
  const uint32_t bucket_count = data->bucket_count;
  // At least 2 buckets are needed. The upper bound keeps (n + 1) * 4 within 32 bits: 0x3FFFFFFF *
  // 4 = 0xFFFFFFFC.
  if (bucket_count <= 1 || bucket_count > 0x3FFFFFFE) return nullptr;
  const size_t ranges_bytes = (bucket_count + 1) * sizeof(int32_t);
  const auto* const shared_boundaries = static_cast<const int32_t*>(
      memory->GetBlockData(data->ranges_ref, kTypeIdRangesArray, ranges_bytes));
  if (shared_boundaries == nullptr) return nullptr;
  // The boundaries are copied once, so the checks below and the BucketRanges see the same values
  // even if the segment changes meanwhile.
  std::vector<int32_t> boundaries(bucket_count + 1);
  std::memcpy(boundaries.data(), shared_boundaries, ranges_bytes);
  const uint32_t ranges_checksum = data->ranges_checksum;
  // counts_ref is read once, with acquire ordering, and only this copy is checked below.
  const uint32_t counts_ref = data->counts_ref.load(std::memory_order_acquire);
  if (record_read_hook_) record_read_hook_.Run();

  // Samples are clamped to [0, INT_MAX - 1] before they find their bucket,
  // so boundaries that do not span exactly that would leave a value with no
  // bucket.
  if (boundaries[0] != 0 || boundaries[bucket_count] != std::numeric_limits<int32_t>::max()) {
    return nullptr;
  }
  auto ranges = std::make_unique<BucketRanges>(bucket_count + 1);
  for (uint32_t i = 0; i <= bucket_count; ++i) {
    // Boundaries must rise strictly; a repeated or falling value refuses the record.
    if (i > 0 && boundaries[i] <= boundaries[i - 1]) return nullptr;
    ranges->set_range(i, boundaries[i]);
  }
  ranges->ResetChecksum();
  // The checksum is computed over the copy and must equal the record's, which binds the stored
  // checksum to the boundaries actually used.
  if (ranges->checksum() != ranges_checksum) return nullptr;
  // The returned ranges may be an equal object that was registered earlier, and histograms built
  // over these boundaries use that object.
  const BucketRanges* const registered =
      StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges.release());
  // One block holds two arrays of bucket_count int32: samples, then logged. For 50 buckets that is
  // 400 bytes, with the logged array at offset 200.
  const size_t counts_bytes = static_cast<size_t>(bucket_count) * 2 * sizeof(int32_t);
  // An existing counts block must be large enough for both arrays. One not yet allocated (0) is
  // created on first mount at this size.
  if (counts_ref != 0 && memory->GetAllocSize(counts_ref) < counts_bytes) return nullptr;
  // The counts are shared by design: their reference is read again, and
  // checked again, whenever they are mounted.
  const DelayedPersistentAllocation counts(memory, &data->counts_ref, kTypeIdCountsArray,
                                           counts_bytes, 0, false);
  const DelayedPersistentAllocation logged_counts(memory, &data->counts_ref, kTypeIdCountsArray,
                                                  counts_bytes, bucket_count * sizeof(int32_t),
                                                  false);
  std::unique_ptr<HistogramBase> histogram = Histogram::CreateWithSamples(
      type, stable_name, registered,
      std::make_unique<PersistentSampleVector>(id, registered, &data->samples_metadata, counts),
      std::make_unique<PersistentSampleVector>(id, registered, &data->logged_metadata,
                                               logged_counts));
  if (histogram != nullptr) histogram->SetFlags(flags);
  return histogram;
}

PersistentSampleMapRecords* PersistentHistogramAllocator::UseSampleMapRecords(uint64_t id,
                                                                              const void* user) {
  return sparse_histogram_data_manager_.UseSampleMapRecords(id, user);
}

void PersistentHistogramAllocator::CreateTrackingHistograms(StringSpan name) {
  memory_allocator_->CreateTrackingHistograms(name);
}

void PersistentHistogramAllocator::UpdateTrackingHistograms() {
  memory_allocator_->UpdateTrackingHistograms();
}

GlobalHistogramAllocator::GlobalHistogramAllocator(
    std::unique_ptr<PersistentMemoryAllocator> memory)
    : PersistentHistogramAllocator(std::move(memory)), import_iterator_(memory_allocator()) {}

GlobalHistogramAllocator::~GlobalHistogramAllocator() = default;

// A second call fails the CHECK, so tests must call ReleaseForTesting before installing again.
void GlobalHistogramAllocator::CreateWithPersistentMemory(void* base, size_t size, size_t page_size,
                                                          uint64_t id, StringSpan name) {
  auto* const allocator = new GlobalHistogramAllocator(
      std::make_unique<PersistentMemoryAllocator>(base, size, page_size, id, name, false));
  GlobalHistogramAllocator* expected = nullptr;
  CHECK(g_histogram_allocator.compare_exchange_strong(expected, allocator,
                                                      std::memory_order_acq_rel));
}

GlobalHistogramAllocator* GlobalHistogramAllocator::Get() {
  return g_histogram_allocator.load(std::memory_order_acquire);
}

// The returned pointer owns the allocator, so dropping it deletes the allocator.
std::unique_ptr<GlobalHistogramAllocator> GlobalHistogramAllocator::ReleaseForTesting() {
  return std::unique_ptr<GlobalHistogramAllocator>(
      g_histogram_allocator.exchange(nullptr, std::memory_order_acq_rel));
}

// import_iterator_ keeps its place between calls, so each record is offered once per allocator.
// The loop stops at the end of the queue or at the first record that yields no histogram.
void GlobalHistogramAllocator::ImportHistogramsToStatisticsRecorder() {
  while (true) {
    const Reference ref = import_iterator_.GetNextOfType(kTypeIdHistogram);
    if (ref == 0) return;
    // This process already built the histogram over its last record, so that record is skipped
    // here.
    if (ref == last_created_.load(std::memory_order_relaxed)) continue;
    std::unique_ptr<HistogramBase> histogram = GetHistogram(ref);
    if (histogram == nullptr) return;
    StatisticsRecorder::RegisterOrDeleteDuplicate(histogram.release());
  }
}

}  // namespace base
