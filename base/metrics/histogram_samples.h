// The counts of one histogram, and iteration over them.
//
// Every container keeps a small metadata block (id, sum, a redundant total
// and the packed single-sample word) that lives either in the heap or inside
// a persistent segment; the layout is the same in both. Containers add,
// subtract and serialise each other through a common iterator of
// (minimum, exclusive maximum, count) entries.

#ifndef BASE_METRICS_HISTOGRAM_SAMPLES_H_
#define BASE_METRICS_HISTOGRAM_SAMPLES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/strings/string_span.h"

namespace base {

class SerialBuffer;
class SerialBufferReader;

// The metadata of a samples container, 24 bytes with the same little-endian
// layout in memory and in persistent records.
struct SampleMetadata {
  // The owning histogram's id; filled in from the owner while 0.
  uint64_t id = 0;
  // The sum of value * count over every sample.
  std::atomic<int64_t> sum{0};
  // The total of all counts, kept apart from the buckets so that readers can
  // spot torn or corrupted buckets.
  std::atomic<int32_t> redundant_count{0};
  // Bits 0-15 a bucket index, bits 16-31 its count: the cheap form used
  // until a second bucket is touched. 0 is empty; `kDisabledSingleSample`
  // says that the counts array holds everything.
  std::atomic<uint32_t> single_sample{0};
};
static_assert(sizeof(SampleMetadata) == 24, "the persistent layout is fixed");

// The single-sample word once a counts array is in use.
inline constexpr uint32_t kDisabledSingleSample = 0xFFFFFFFF;

// Yields the non-empty buckets of a container in ascending order.
class SampleCountIterator {
 public:
  virtual ~SampleCountIterator();

  virtual bool Done() const = 0;
  virtual void Next() = 0;
  // The current entry; only while not done.
  virtual void Get(int32_t* min, int64_t* max, int32_t* count) = 0;
  // The current entry's bucket index, for containers that have one.
  virtual bool GetBucketIndex(size_t* index) const;
};

// The abstract container.
class HistogramSamples {
 public:
  enum class Operator { kAdd = 0, kSubtract = 1 };

  // Samples with heap metadata owned by the container.
  explicit HistogramSamples(uint64_t id);
  // Samples over metadata that someone else owns (a persistent record);
  // its id is set to `id` while it is 0.
  HistogramSamples(uint64_t id, SampleMetadata* metadata);
  HistogramSamples(const HistogramSamples&) = delete;
  HistogramSamples& operator=(const HistogramSamples&) = delete;
  virtual ~HistogramSamples();

  virtual void Accumulate(int32_t value, int32_t count) = 0;
  virtual int32_t GetCount(int32_t value) const = 0;
  virtual int32_t TotalCount() const = 0;
  // Add or subtract every count, the sum and the redundant total of
  // `other`. False when `other` has a bucket this container lacks.
  virtual bool Add(const HistogramSamples& other);
  // Adds what `Serialize` wrote. False when the data is short or does not
  // fit the buckets.
  virtual bool AddFromSerialBuffer(SerialBufferReader* reader);
  virtual bool Subtract(const HistogramSamples& other);
  virtual std::unique_ptr<SampleCountIterator> Iterator() const = 0;
  // Writes the sum (int64), the redundant total (int32) and each entry as
  // minimum (int32), maximum (int64) and count (int32).
  virtual void Serialize(SerialBuffer* buffer) const;
  virtual bool AddSubtractImpl(SampleCountIterator* iter, Operator op) = 0;
  // The text form: the bar graph, and the one-line summary.
  virtual std::string GetAsciiBody() const;
  virtual std::string GetAsciiHeader(StringSpan name, int32_t flags) const;

  uint64_t id() const { return metadata_->id; }
  int64_t sum() const { return metadata_->sum.load(std::memory_order_relaxed); }
  int32_t redundant_count() const {
    return metadata_->redundant_count.load(std::memory_order_relaxed);
  }

 protected:
  SampleMetadata* metadata() const { return metadata_; }
  void IncreaseSumAndCount(int64_t sum, int32_t count);

  // Adds `count` to the single-sample word for `bucket`; fails when the word
  // is disabled, holds another bucket, or the count does not fit. Touches
  // neither the sum nor the redundant total.
  bool AddToSingleSample(size_t bucket, int32_t count);
  // The word's bucket and count; false when it holds no count, or a bucket
  // at or past `bucket_count` (a word that another process or an earlier
  // run wrote into a persistent record is outside input).
  bool ReadSingleSample(size_t bucket_count, size_t* bucket, int32_t* count) const;

 private:
  std::unique_ptr<SampleMetadata> owned_metadata_;
  SampleMetadata* const metadata_;
};

// Reports an anomaly of a count (`reason` 5: a negative count was added, 6:
// a count went below 0, 8: a count wrapped its sign) with the size of the
// change, and which histogram it was, in the three report histograms.
void RecordNegativeSample(int32_t reason, int32_t increment, uint64_t id);

namespace internal {

// The longest bar of the text form.
inline constexpr int kAsciiGraphWidth = 72;

// Appends `n` dashes, "O", and blanks up to `line_length` characters of
// dashes and blanks.
void WriteAsciiBucketGraph(int n, int line_length, std::string* output);

// The scale of the text bars: every count times it fits the bar width.
double AsciiGraphScale(int32_t largest_count);

// The iterator over a single-sample word, or over nothing.
class SingleSampleIterator : public SampleCountIterator {
 public:
  // An iterator that is done at once has `count` 0.
  SingleSampleIterator(int32_t min, int64_t max, int32_t count, size_t bucket_index);

  bool Done() const override;
  void Next() override;
  void Get(int32_t* min, int64_t* max, int32_t* count) override;
  bool GetBucketIndex(size_t* index) const override;

 private:
  const int32_t min_;
  const int64_t max_;
  int32_t count_;
  const size_t bucket_index_;
};

}  // namespace internal

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLES_H_
