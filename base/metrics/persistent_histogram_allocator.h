// Histograms whose description, ranges and counts live in a persistent
// segment (see persistent_memory_allocator.h).
//
// Once a process installs the global allocator, every histogram it creates
// keeps its data in the segment, so the segment alone holds the complete
// histogram data and other users of it can import the histograms:
//
//   GlobalHistogramAllocator::CreateWithPersistentMemory(memory, size, 0, 0, "Name");
//   Histogram::GetOrCreate("Foo", 1, 1000, 50, HistogramBase::kUmaTargetedFlag)->Add(5);

#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/string_span.h"
#include "base/synchronization/lock.h"

namespace base {

class BucketRanges;
class PersistentSparseHistogramDataManager;

// Record types of the segment.
inline constexpr uint32_t kTypeIdHistogram = 0xF1645913;
inline constexpr uint32_t kTypeIdRangesArray = 0xBCEA225B;
inline constexpr uint32_t kTypeIdCountsArray = 0x53215531;
inline constexpr uint32_t kTypeIdSampleRecord = 0x8FE6A6A0;

// The histogram record: a fixed part and the NUL-terminated name.
struct PersistentHistogramData {
  int32_t histogram_type;
  int32_t flags;
  int32_t minimum;
  int32_t maximum;
  uint32_t bucket_count;
  uint32_t ranges_ref;
  uint32_t ranges_checksum;
  std::atomic<uint32_t> counts_ref;
  SampleMetadata samples_metadata;
  SampleMetadata logged_metadata;
  // The name runs past the struct when it is longer.
  char name[8];
};
static_assert(sizeof(PersistentHistogramData) == 88, "the persistent layout is fixed");

// One sparse value's count.
struct PersistentSampleRecord {
  uint64_t id;
  int32_t value;
  int32_t count;
};
static_assert(sizeof(PersistentSampleRecord) == 16, "the persistent layout is fixed");

// The sample records of one sparse id, as one sparse map reads them.
class PersistentSampleMapRecords {
 public:
  PersistentSampleMapRecords(PersistentSparseHistogramDataManager* manager, uint64_t id);
  PersistentSampleMapRecords(const PersistentSampleMapRecords&) = delete;
  PersistentSampleMapRecords& operator=(const PersistentSampleMapRecords&) = delete;
  ~PersistentSampleMapRecords();

  // The next record of this id not yet returned to the user, loading more
  // from the segment when needed; 0 when there is none.
  PersistentMemoryAllocator::Reference GetNext();
  // A new queued record {id, value, 0}, or 0 when the segment has no room.
  PersistentMemoryAllocator::Reference CreateNew(int32_t value);

 private:
  friend class PersistentSparseHistogramDataManager;

  PersistentSparseHistogramDataManager* const manager_;
  const uint64_t id_;
  const void* user_ = nullptr;
  size_t seen_ = 0;
  // Taken by this id's reader; found for it by others (under the manager's
  // lock).
  std::vector<PersistentMemoryAllocator::Reference> records_;
  std::vector<PersistentMemoryAllocator::Reference> found_;
};

// Finds the sparse sample records of every id with one shared iterator.
class PersistentSparseHistogramDataManager {
 public:
  explicit PersistentSparseHistogramDataManager(PersistentMemoryAllocator* allocator);
  PersistentSparseHistogramDataManager(const PersistentSparseHistogramDataManager&) = delete;
  PersistentSparseHistogramDataManager& operator=(const PersistentSparseHistogramDataManager&) =
      delete;
  ~PersistentSparseHistogramDataManager();

  // The records of `id`, now used by `user`, read from the start.
  PersistentSampleMapRecords* UseSampleMapRecords(uint64_t id, const void* user);
  // Moves newly found records of `records`' id into it; true when any came.
  bool LoadRecords(PersistentSampleMapRecords* records);

  PersistentMemoryAllocator* allocator() const { return allocator_; }

 private:
  PersistentSampleMapRecords* GetRecordsLocked(uint64_t id);

  PersistentMemoryAllocator* const allocator_;
  Lock lock_;
  std::map<uint64_t, std::unique_ptr<PersistentSampleMapRecords>> records_;
  PersistentMemoryAllocator::Iterator record_iterator_;
};

class PersistentHistogramAllocator {
 public:
  explicit PersistentHistogramAllocator(std::unique_ptr<PersistentMemoryAllocator> memory);
  PersistentHistogramAllocator(const PersistentHistogramAllocator&) = delete;
  PersistentHistogramAllocator& operator=(const PersistentHistogramAllocator&) = delete;
  virtual ~PersistentHistogramAllocator();

  PersistentMemoryAllocator* memory_allocator() const { return memory_allocator_.get(); }

  // A new histogram whose data lives in the segment, and its record's
  // reference; null (and no reference) when the segment cannot hold it.
  std::unique_ptr<HistogramBase> AllocateHistogram(HistogramType type, StringSpan name,
                                                   int32_t minimum, int32_t maximum,
                                                   const BucketRanges* ranges, int32_t flags,
                                                   PersistentMemoryAllocator::Reference* ref);
  // Publishes the record of a histogram that was registered, or abandons
  // the record of one that lost the registration race.
  void FinalizeHistogram(PersistentMemoryAllocator::Reference ref, bool registered);
  // A histogram over an existing, checked record; null when it fails a
  // check.
  std::unique_ptr<HistogramBase> GetHistogram(PersistentMemoryAllocator::Reference ref);

  PersistentSampleMapRecords* UseSampleMapRecords(uint64_t id, const void* user);

  void CreateTrackingHistograms(StringSpan name);
  void UpdateTrackingHistograms();

  // Runs while a histogram is made from a record, once the record's values
  // were read and before they are checked and used: lets a test change the
  // segment at that moment, as another process may.
  void SetRecordReadHookForTesting(RepeatingClosure hook) { record_read_hook_ = std::move(hook); }

 protected:
  // A histogram named `name` (a copy, whose id the record holds) over the
  // record `data`. Another process may write the record meanwhile: every
  // value is read once, into a copy that is then checked and used.
  std::unique_ptr<HistogramBase> CreateHistogram(PersistentHistogramData* data,
                                                 const std::string& name);
  // The record this process allocated last.
  std::atomic<uint32_t> last_created_{0};

 private:
  std::unique_ptr<PersistentMemoryAllocator> memory_allocator_;
  PersistentSparseHistogramDataManager sparse_histogram_data_manager_;
  RepeatingClosure record_read_hook_;
};

// The process's one persistent histogram allocator, when there is one.
class GlobalHistogramAllocator : public PersistentHistogramAllocator {
 public:
  // Installs a read-write allocator over the caller's memory; a second
  // installation is a broken invariant.
  static void CreateWithPersistentMemory(void* base, size_t size, size_t page_size, uint64_t id,
                                         StringSpan name);
  // The installed allocator, or null.
  static GlobalHistogramAllocator* Get();
  // Uninstalls it; histograms created meanwhile must no longer be used.
  static std::unique_ptr<GlobalHistogramAllocator> ReleaseForTesting();

  ~GlobalHistogramAllocator() override;

  // Registers the histograms that other users of the segment created.
  void ImportHistogramsToStatisticsRecorder();

 private:
  explicit GlobalHistogramAllocator(std::unique_ptr<PersistentMemoryAllocator> memory);

  PersistentMemoryAllocator::Iterator import_iterator_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_ALLOCATOR_H_
