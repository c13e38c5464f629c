// The sparse sample container of persistent histograms: each value's count
// lives in a sample record of the segment, found or created on first need.
//
// Not thread-safe: the owning sparse histogram serialises access with its
// lock, and the counts are read and written with plain accesses.

#ifndef BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
#define BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_

#include <cstdint>
#include <map>
#include <memory>

#include "base/metrics/histogram_samples.h"

namespace base {

class PersistentHistogramAllocator;
class PersistentSampleMapRecords;

class PersistentSampleMap : public HistogramSamples {
 public:
  // Samples of `id` with metadata inside a histogram record of
  // `allocator`'s segment.
  PersistentSampleMap(uint64_t id, PersistentHistogramAllocator* allocator,
                      SampleMetadata* metadata);
  ~PersistentSampleMap() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;

 private:
  // The count of `value`, creating a record (or, when the segment is full,
  // a heap counter that lives for the process) when there is none.
  int32_t* GetOrCreateSampleCountStorage(int32_t value);
  // Maps the values of records not seen yet; returns the count of `value`
  // when met (stopping there unless `import_everything`).
  int32_t* ImportSamples(int32_t value, bool import_everything) const;
  PersistentSampleMapRecords* records() const;

  PersistentHistogramAllocator* const allocator_;
  mutable PersistentSampleMapRecords* records_ = nullptr;
  mutable std::map<int32_t, int32_t*> sample_counts_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
