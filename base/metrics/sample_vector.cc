// Dense sample containers: the single-sample word, mounting the counts
// array, and the bucketed text form.

#include "base/metrics/sample_vector.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/strings/string_printf.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

// Serialises the creation of counts arrays across all dense containers:
// creation is rare (once per container), so one lock is enough.
constinit Lock g_counts_mount_lock;

// Negates `count` for subtraction in unsigned arithmetic, so the result wraps instead of
// overflowing: 5 becomes -5, and INT32_MIN comes back as itself.
int32_t Negated(int32_t count, HistogramSamples::Operator op) {
  return op == HistogramSamples::Operator::kAdd
             ? count
             : static_cast<int32_t>(0u - static_cast<uint32_t>(count));
}

// Adds with two's-complement wrapping and tells whether a positive `count`
// took the bucket from non-negative to negative.
bool AddAndCheckWrap(std::atomic<int32_t>* bucket, int32_t count) {
  // fetch_add returns the value before the addition, so the new value is computed from that value
  // rather than read again; a second read could include another thread's add.
  const int32_t old_value = bucket->fetch_add(count, std::memory_order_relaxed);
  const int32_t new_value =
      static_cast<int32_t>(static_cast<uint32_t>(old_value) + static_cast<uint32_t>(count));
  // Only a positive count can report a wrap. Old value 0x7FFFFFFF plus 1 gives INT32_MIN and
  // returns true, while a negative count that crosses zero returns false.
  return count > 0 && old_value >= 0 && new_value < 0;
}

}  // namespace

SampleVectorBase::SampleVectorBase(uint64_t id, const BucketRanges* bucket_ranges)
    : HistogramSamples(id), bucket_ranges_(bucket_ranges) {
  // At least two boundaries means range(0) and range(1) both exist for the lookups below.
  CHECK_GE(bucket_ranges_->size(), 2u);
}

SampleVectorBase::SampleVectorBase(uint64_t id, SampleMetadata* metadata,
                                   const BucketRanges* bucket_ranges)
    : HistogramSamples(id, metadata), bucket_ranges_(bucket_ranges) {
  CHECK_GE(bucket_ranges_->size(), 2u);
}

SampleVectorBase::~SampleVectorBase() = default;

size_t SampleVectorBase::GetBucketIndex(int32_t value) const {
  const size_t count = bucket_count();
  // A value outside [first boundary, last boundary) ends the process instead of picking a bucket,
  // so callers such as AddSubtractImpl check a minimum before calling this.
  CHECK(value >= bucket_ranges_->range(0) && value < bucket_ranges_->range(count));
  // Boundaries 0, 1, ..., n - 1 (one bucket per value) need no search.
  if (bucket_ranges_->range(count - 1) == static_cast<int32_t>(count - 1)) {
    // Clamps the value into the bucket range: with boundaries 0..5 and INT_MAX, value 4 maps to
    // bucket 4 and value 1000 to bucket 5.
    return value <= 0 ? 0 : std::min(static_cast<size_t>(value), count - 1);
  }
  // Binary search that keeps range(under) <= value < range(over). With boundaries 0, 1, 2, 4, ...,
  // 256, INT_MAX and value 3: mid 5 (boundary 16) sets over to 5, mid 2 (2) sets under to 2, mid 3
  // (4) sets over to 3, and bucket 2 is returned.
  size_t under = 0;
  size_t over = count;
  while (over - under > 1) {
    const size_t mid = under + (over - under) / 2;
    if (bucket_ranges_->range(mid) <= value) {
      under = mid;
    } else {
      over = mid;
    }
  }
  return under;
}

// The plain container has no counts held elsewhere, so there is never anything to adopt;
// PersistentSampleVector overrides this.
bool SampleVectorBase::MountExistingCountsStorage() const { return false; }

// Lets const readers reach counts that exist but are not yet published to this object, such as a
// persistent block made by another user of the same record; this is possible because counts_ is
// mutable.
std::atomic<int32_t>* SampleVectorBase::GetOrMountCounts() const {
  std::atomic<int32_t>* const mounted = counts();
  // When storage is adopted, MountExistingCountsStorage stores it through set_counts, so the
  // second counts() call returns it.
  if (mounted != nullptr || !MountExistingCountsStorage()) return mounted;
  return counts();
}

void SampleVectorBase::MountCountsStorageAndMoveSingleSample() {
  {
    // The null check is repeated under the lock so that two threads racing here create at most one
    // array; existing storage is tried before a new array is created.
    LockScope scope(g_counts_mount_lock);
    if (counts() == nullptr && !MountExistingCountsStorage()) set_counts(CreateCountsStorage());
  }
  // Runs outside the lock and in every racing thread. The exchange in MoveSingleSampleToCounts
  // lets only the first of them see the old word, so the sample is moved once.
  MoveSingleSampleToCounts();
}

void SampleVectorBase::MoveSingleSampleToCounts() {
  // The word holds the bucket index in its low 16 bits and the count in its high 16 bits. Swapping
  // in kDisabledSingleSample and reading the old word in one atomic step means only one caller
  // ever takes out a stored sample.
  const uint32_t old_word =
      metadata()->single_sample.exchange(kDisabledSingleSample, std::memory_order_acq_rel);
  // There is nothing to move when the word was already disabled or held a zero count.
  if (old_word == kDisabledSingleSample || (old_word >> 16) == 0) return;
  // A bucket past the array can only come from a forged record: dropped.
  if ((old_word & 0xFFFF) >= bucket_count()) return;
  counts()[old_word & 0xFFFF].fetch_add(static_cast<int32_t>(old_word >> 16),
                                        std::memory_order_relaxed);
}

void SampleVectorBase::Accumulate(int32_t value, int32_t count) {
  // The bucket is found first, so an out-of-range value stops at the CHECK before anything is
  // recorded.
  const size_t bucket = GetBucketIndex(value);
  if (counts() == nullptr) {
    // When AddToSingleSample refuses the sample, it goes to the array. The tests show this happens
    // when a second bucket is touched or the count would reach 65536.
    if (AddToSingleSample(bucket, count)) {
      // The product is taken in 64 bits, so a large value times count cannot overflow int32 first;
      // value 100 with count 1 adds 100 to the sum and 1 to the count.
      IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
      // Another thread may have mounted the counts just before our word
      // change: then our sample must follow the others into the array.
      if (counts() != nullptr) MoveSingleSampleToCounts();
      return;
    }
    // Reached when the word cannot take the sample. Afterwards counts() is non-null and already
    // holds what the word had, so the add below lands in the array.
    MountCountsStorageAndMoveSingleSample();
  }
  // When the bucket passes from non-negative to negative, the wrap is reported with the count and
  // the id; the sum and count are updated either way.
  const bool wrapped = AddAndCheckWrap(&counts()[bucket], count);
  IncreaseSumAndCount(static_cast<int64_t>(value) * count, count);
  if (wrapped) RecordNegativeSample(8, count, id());
}

int32_t SampleVectorBase::GetCount(int32_t value) const {
  return GetCountAtIndex(GetBucketIndex(value));
}

int32_t SampleVectorBase::GetCountAtIndex(size_t index) const {
  CHECK_LT(index, bucket_count());
  size_t single_bucket = 0;
  int32_t single_count = 0;
  // While the word holds a sample, only that sample's bucket is non-zero, so no array is read.
  if (ReadSingleSample(bucket_count(), &single_bucket, &single_count)) {
    return single_bucket == index ? single_count : 0;
  }
  // The array may be persistent storage created by another user, so it is looked up and mounted
  // here; with neither a word sample nor an array, every bucket counts zero.
  const std::atomic<int32_t>* const array = GetOrMountCounts();
  return array == nullptr ? 0 : array[index].load(std::memory_order_relaxed);
}

int32_t SampleVectorBase::TotalCount() const {
  size_t single_bucket = 0;
  int32_t single_count = 0;
  if (ReadSingleSample(bucket_count(), &single_bucket, &single_count)) return single_count;
  const std::atomic<int32_t>* const array = GetOrMountCounts();
  if (array == nullptr) return 0;
  // Summed as uint32 so that an overflowing total wraps instead of being undefined, then read back
  // as int32.
  uint32_t total = 0;
  for (size_t i = 0; i < bucket_count(); ++i) {
    total += static_cast<uint32_t>(array[i].load(std::memory_order_relaxed));
  }
  return static_cast<int32_t>(total);
}

std::unique_ptr<SampleCountIterator> SampleVectorBase::Iterator() const {
  size_t single_bucket = 0;
  int32_t single_count = 0;
  if (ReadSingleSample(bucket_count(), &single_bucket, &single_count)) {
    // The single entry spans the two boundaries of its bucket and is also given the bucket index.
    return std::make_unique<internal::SingleSampleIterator>(
        bucket_ranges_->range(single_bucket), bucket_ranges_->range(single_bucket + 1),
        single_count, single_bucket);
  }
  if (const std::atomic<int32_t>* array = GetOrMountCounts()) {
    return std::make_unique<internal::SampleVectorIterator>(array, bucket_ranges_);
  }
  // With no word sample and no array, an entry with zero bounds and a zero count stands for the
  // empty container.
  return std::make_unique<internal::SingleSampleIterator>(0, 0, 0, 0);
}

bool SampleVectorBase::AddSubtractImpl(SampleCountIterator* iter, Operator op) {
  // An empty source always succeeds and mounts nothing.
  if (iter->Done()) return true;
  const size_t count_of_buckets = bucket_count();
  const int32_t last_boundary = bucket_ranges_->range(count_of_buckets);
  int32_t min = 0;
  int64_t max = 0;
  int32_t count = 0;
  iter->Get(&min, &max, &count);
  // Entries come from other containers and from serialised buffers: a
  // minimum outside these ranges cannot match a bucket.
  if (min < bucket_ranges_->range(0) || min >= last_boundary) return false;
  size_t dest = GetBucketIndex(min);
  size_t iter_index = 0;
  // When the source reports bucket indexes, later entries are placed by their offset from this
  // first pair instead of by search. SampleVectorIterator always reports an index, so between
  // identical ranges the offset is 0.
  const bool knows_index = iter->GetBucketIndex(&iter_index);
  const ptrdiff_t index_offset =
      knows_index ? static_cast<ptrdiff_t>(dest) - static_cast<ptrdiff_t>(iter_index) : 0;
  // The iterator is advanced before the entry is applied, so Done() below tells whether this was
  // the only entry.
  iter->Next();

  if (counts() == nullptr) {
    // Only a source with exactly one entry, covering exactly one destination bucket, may stay in
    // the word; anything else needs the array.
    if (iter->Done() && min == bucket_ranges_->range(dest) &&
        max == bucket_ranges_->range(dest + 1)) {
      // This is the same race as in Accumulate: if another thread mounted the counts meanwhile,
      // the word is moved into them.
      if (AddToSingleSample(dest, Negated(count, op))) {
        if (counts() != nullptr) MoveSingleSampleToCounts();
        return true;
      }
    }
    MountCountsStorageAndMoveSingleSample();
  }

  std::atomic<int32_t>* const array = counts();
  while (true) {
    // Each entry must cover exactly one destination bucket, and entries applied before a mismatch
    // stay applied. Merging buckets [1,2) and [3,4) from exact ranges into power-of-two ranges
    // adds the first, then returns false at the second, because destination bucket 3 is [4,8).
    if (min != bucket_ranges_->range(dest) || max != bucket_ranges_->range(dest + 1)) {
      return false;
    }
    array[dest].fetch_add(Negated(count, op), std::memory_order_relaxed);
    if (iter->Done()) return true;
    iter->Get(&min, &max, &count);
    if (iter->GetBucketIndex(&iter_index)) {
      // The index is mapped by the offset; a result beyond this container's buckets is caught by
      // the check below.
      dest = static_cast<size_t>(static_cast<ptrdiff_t>(iter_index) + index_offset);
    } else {
      if (min < bucket_ranges_->range(0) || min >= last_boundary) return false;
      dest = GetBucketIndex(min);
    }
    if (dest >= count_of_buckets) return false;
    iter->Next();
  }
}

std::string SampleVectorBase::GetAsciiHeader(StringSpan name, int32_t flags) const {
  const int32_t total = TotalCount();
  std::string output = FormatToString("Histogram: %.*s recorded %d samples",
                                      static_cast<int>(name.size()), name.data(), total);
  if (total != 0) {
    // The mean is computed in float and widened for printing; a sum of 10 over 4 samples prints
    // "mean = 2.5". Zero samples skip this division.
    AppendFormat(&output, ", mean = %.1f",
                 static_cast<double>(static_cast<float>(sum()) / static_cast<float>(total)));
  }
  // Flags are printed in hex and only when set; flags 1 give " (flags = 0x1)".
  if (flags != 0) AppendFormat(&output, " (flags = 0x%x)", static_cast<uint32_t>(flags));
  return output;
}

std::string SampleVectorBase::GetAsciiBody() const {
  const size_t buckets = bucket_count();
  const int32_t total = TotalCount();
  int32_t largest_count = 0;
  size_t print_width = 1;
  // The first pass over non-empty buckets finds the largest count, for the bar scale, and the
  // widest label plus one. Labels 5 and 120 give a print_width of 4, so each label is padded to 5
  // columns.
  for (size_t i = 0; i < buckets; ++i) {
    const int32_t count = GetCountAtIndex(i);
    if (count == 0) continue;
    largest_count = std::max(largest_count, count);
    print_width = std::max(print_width, 1 + FormatToString("%d", bucket_ranges_->range(i)).size());
  }
  const double scale = internal::AsciiGraphScale(largest_count);

  std::string output;
  // remaining starts at the total and loses each bucket's count, so past + current + remaining
  // equals that total on every line.
  int64_t remaining = total;
  int64_t past = 0;
  for (size_t i = 0; i < buckets; ++i) {
    const int32_t current = GetCountAtIndex(i);
    remaining -= current;
    const std::string label = FormatToString("%d", bucket_ranges_->range(i));
    output += label;
    if (label.size() < print_width + 1) output.append(print_width + 1 - label.size(), ' ');
    // Two or more empty buckets in a row collapse into one "..." line under the first bucket's
    // label; a single empty bucket still gets a bar line.
    if (current == 0 && i + 1 < buckets && GetCountAtIndex(i + 1) == 0) {
      while (i + 1 < buckets && GetCountAtIndex(i + 1) == 0) ++i;
      output += "... \n";
      continue;
    }
    // The bar length is the count times the scale derived from the largest count, rounded.
    internal::WriteAsciiBucketGraph(static_cast<int>(std::round(current * scale)),
                                    internal::kAsciiGraphWidth, &output);
    // In double precision: a total under 100 must not divide by zero.
    const double hundredth = static_cast<double>(past + current + remaining) / 100.0;
    // With counts 1 and 2 the total is 3 and hundredth is 0.03, so the lines show 33.3% and 66.7%.
    // The braces on later lines give the share of samples in earlier buckets, which is 33.3% on
    // the second line.
    AppendFormat(&output, " (%d = %3.1f%%)", current, current / hundredth);
    if (i != 0) AppendFormat(&output, " {%3.1f%%}", static_cast<double>(past) / hundredth);
    output += "\n";
    past += current;
  }
  return output;
}

SampleVector::SampleVector(uint64_t id, const BucketRanges* bucket_ranges)
    : SampleVectorBase(id, bucket_ranges) {}

SampleVector::~SampleVector() = default;

std::atomic<int32_t>* SampleVector::CreateCountsStorage() {
  // make_unique of an array value-initialises each element, so every count starts at zero; the
  // array is owned here and freed with the container.
  local_counts_ = std::make_unique<std::atomic<int32_t>[]>(bucket_count());
  return local_counts_.get();
}

PersistentSampleVector::PersistentSampleVector(uint64_t id, const BucketRanges* bucket_ranges,
                                               SampleMetadata* metadata,
                                               const DelayedPersistentAllocation& counts)
    : SampleVectorBase(id, metadata, bucket_ranges), persistent_counts_(counts) {
  // Another user already moved to the counts array: follow it at once.
  if (metadata->single_sample.load(std::memory_order_acquire) == kDisabledSingleSample) {
    MountExistingCountsStorage();
  }
}

PersistentSampleVector::~PersistentSampleVector() = default;

bool PersistentSampleVector::MountExistingCountsStorage() const {
  // A zero reference means the record holds no counts block yet, so there is nothing to adopt.
  if (persistent_counts_.reference() == 0) return false;
  void* const memory = persistent_counts_.Get();
  if (memory == nullptr) return false;
  // Published through the same release store as a created array, so later counts() calls in any
  // thread see it.
  set_counts(static_cast<std::atomic<int32_t>*>(memory));
  return true;
}

std::atomic<int32_t>* PersistentSampleVector::CreateCountsStorage() {
  // The segment's block is used when Get returns one; otherwise a zeroed heap array is made, and
  // it lives for the process.
  if (void* const memory = persistent_counts_.Get()) {
    return static_cast<std::atomic<int32_t>*>(memory);
  }
  return new std::atomic<int32_t>[bucket_count()]();
}

namespace internal {

SampleVectorIterator::SampleVectorIterator(const std::atomic<int32_t>* counts,
                                           const BucketRanges* bucket_ranges)
    : counts_(counts), bucket_ranges_(bucket_ranges) {
  // Starts on the first non-zero bucket, so Done() is already true for an all-zero array.
  SkipEmptyBuckets();
}

// Done once the index passes the last bucket; Next, Get and GetBucketIndex end the process if
// called after that.
bool SampleVectorIterator::Done() const { return index_ >= bucket_ranges_->bucket_count(); }

void SampleVectorIterator::Next() {
  CHECK(!Done());
  ++index_;
  SkipEmptyBuckets();
}

void SampleVectorIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  CHECK(!Done());
  *min = bucket_ranges_->range(index_);
  *max = bucket_ranges_->range(index_ + 1);
  *count = counts_[index_].load(std::memory_order_relaxed);
}

// Always reports the index, which lets AddSubtractImpl place the following entries by offset.
bool SampleVectorIterator::GetBucketIndex(size_t* index) const {
  CHECK(!Done());
  *index = index_;
  return true;
}

// Skips buckets whose count is zero at the moment of reading, including buckets emptied by
// subtraction.
void SampleVectorIterator::SkipEmptyBuckets() {
  while (!Done() && counts_[index_].load(std::memory_order_relaxed) == 0) ++index_;
}

}  // namespace internal

}  // namespace base
