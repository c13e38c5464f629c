// Dense sample containers: one count per bucket of a `BucketRanges`.
//
// Recording is lock-free. A container starts with its single-sample word
// and allocates the counts array only when a second bucket is touched (or a
// count no longer fits the word); the array is created under one process-wide
// lock and then published, after which the word is disabled and its count
// moved into the array.

#ifndef BASE_METRICS_SAMPLE_VECTOR_H_
#define BASE_METRICS_SAMPLE_VECTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_samples.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class SampleVectorBase : public HistogramSamples {
 public:
  SampleVectorBase(const SampleVectorBase&) = delete;
  SampleVectorBase& operator=(const SampleVectorBase&) = delete;
  ~SampleVectorBase() override;

  void Accumulate(int32_t value, int32_t count) override;
  int32_t GetCount(int32_t value) const override;
  int32_t TotalCount() const override;
  std::unique_ptr<SampleCountIterator> Iterator() const override;
  bool AddSubtractImpl(SampleCountIterator* iter, Operator op) override;
  std::string GetAsciiBody() const override;
  std::string GetAsciiHeader(StringSpan name, int32_t flags) const override;

  // The count of bucket `index`.
  int32_t GetCountAtIndex(size_t index) const;

  const BucketRanges* bucket_ranges() const { return bucket_ranges_; }
  size_t bucket_count() const { return bucket_ranges_->bucket_count(); }

 protected:
  // `bucket_ranges` must hold at least 2 boundaries and outlive this.
  SampleVectorBase(uint64_t id, const BucketRanges* bucket_ranges);
  SampleVectorBase(uint64_t id, SampleMetadata* metadata, const BucketRanges* bucket_ranges);

  // The bucket of `value`, which lies within the ranges.
  size_t GetBucketIndex(int32_t value) const;

  // Adopts counts that already exist elsewhere (a persistent segment);
  // true when it did.
  virtual bool MountExistingCountsStorage() const;
  // Makes the zeroed counts array; called at most once, under the mounting
  // lock.
  virtual std::atomic<int32_t>* CreateCountsStorage() = 0;

  // Creates and publishes the counts array when there is none, then moves
  // the single sample into it.
  void MountCountsStorageAndMoveSingleSample();

  std::atomic<int32_t>* counts() const { return counts_.load(std::memory_order_acquire); }
  // Publishes counts found by `MountExistingCountsStorage`.
  void set_counts(std::atomic<int32_t>* counts) const {
    counts_.store(counts, std::memory_order_release);
  }

 private:
  // Disables the single-sample word and adds what it held to the counts.
  void MoveSingleSampleToCounts();
  // The counts array, mounting existing storage when there is some.
  std::atomic<int32_t>* GetOrMountCounts() const;

  const BucketRanges* const bucket_ranges_;
  mutable std::atomic<std::atomic<int32_t>*> counts_{nullptr};
};

// Counts in a heap array owned by the container.
class SampleVector : public SampleVectorBase {
 public:
  // Samples with their own metadata.
  SampleVector(uint64_t id, const BucketRanges* bucket_ranges);
  ~SampleVector() override;

 private:
  std::atomic<int32_t>* CreateCountsStorage() override;

  std::unique_ptr<std::atomic<int32_t>[]> local_counts_;
};

// Counts in a block of a persistent segment, allocated on first need; when
// the segment has no room, in a zeroed heap array that lives for the
// process.
class PersistentSampleVector : public SampleVectorBase {
 public:
  // Metadata inside a histogram record; `counts` publishes the counts
  // block's reference in that record.
  PersistentSampleVector(uint64_t id, const BucketRanges* bucket_ranges, SampleMetadata* metadata,
                         const DelayedPersistentAllocation& counts);
  ~PersistentSampleVector() override;

 private:
  bool MountExistingCountsStorage() const override;
  std::atomic<int32_t>* CreateCountsStorage() override;

  const DelayedPersistentAllocation persistent_counts_;
};

namespace internal {

// Iterates over the non-zero buckets of a counts array.
class SampleVectorIterator : public SampleCountIterator {
 public:
  // `counts` holds one count per bucket of `bucket_ranges`; both must
  // outlive the iterator.
  SampleVectorIterator(const std::atomic<int32_t>* counts, const BucketRanges* bucket_ranges);

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;
  bool GetBucketIndex(size_t* index) const override;

 private:
  void SkipEmptyBuckets();

  const std::atomic<int32_t>* const counts_;
  const BucketRanges* const bucket_ranges_;
  size_t index_ = 0;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
