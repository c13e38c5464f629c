// The bucket boundaries of a histogram, shared by every histogram with the
// same boundaries.
//
// Bucket i holds the samples v with range(i) <= v < range(i + 1); range(0) is
// 0 and the last boundary is INT_MAX. The checksum lets a reader of stored
// ranges (and the registry of equal ranges) tell them apart cheaply.

#ifndef BASE_METRICS_BUCKET_RANGES_H_
#define BASE_METRICS_BUCKET_RANGES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

class BucketRanges {
 public:
  using Ranges = std::vector<int32_t>;

  // `num_ranges` boundaries, all 0 until set.
  explicit BucketRanges(size_t num_ranges);
  BucketRanges(const BucketRanges&) = delete;
  BucketRanges& operator=(const BucketRanges&) = delete;
  ~BucketRanges();

  size_t size() const { return ranges_.size(); }
  int32_t range(size_t i) const { return ranges_[i]; }
  void set_range(size_t i, int32_t value) { ranges_[i] = value; }
  // The number of buckets: one less than the number of boundaries.
  size_t bucket_count() const { return ranges_.empty() ? 0 : ranges_.size() - 1; }
  const Ranges& ranges() const { return ranges_; }

  uint32_t checksum() const { return checksum_; }
  void set_checksum(uint32_t checksum) { checksum_ = checksum; }
  // The checksum of the current boundaries.
  uint32_t CalculateChecksum() const;
  void ResetChecksum() { checksum_ = CalculateChecksum(); }
  bool HasValidChecksum() const { return CalculateChecksum() == checksum_; }

  // Same checksum and same boundaries.
  bool Equals(const BucketRanges* other) const;

  // Where a persistent segment holds a copy of these ranges; 0 when none
  // does. Written once by whoever copies them first.
  uint32_t persistent_reference() const {
    return persistent_reference_.load(std::memory_order_acquire);
  }
  void set_persistent_reference(uint32_t reference) const {
    persistent_reference_.store(reference, std::memory_order_release);
  }

 private:
  Ranges ranges_;
  uint32_t checksum_ = 0;
  mutable std::atomic<uint32_t> persistent_reference_{0};
};

// Fills `ranges` with boundaries that grow exponentially from `minimum` to
// `maximum` (1 <= minimum < maximum < INT_MAX), at least one apart, and
// resets the checksum.
void InitializeExponentialBucketRanges(int32_t minimum, int32_t maximum, BucketRanges* ranges);

// Fills `ranges` with boundaries evenly spread from `minimum` to `maximum`
// and resets the checksum.
void InitializeLinearBucketRanges(int32_t minimum, int32_t maximum, BucketRanges* ranges);

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
