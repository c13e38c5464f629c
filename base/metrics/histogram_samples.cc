// What every samples container shares: metadata updates, adding and
// subtracting through iterators, serialisation and the generic text form.

#include "base/metrics/histogram_samples.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/check.h"
#include "base/containers/serial_buffer.h"
#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "base/strings/string_printf.h"

namespace base {

namespace {

// Bucket index and count each take 16 bits of the single-sample word, so this is the largest value
// either half holds.
constexpr uint32_t kMaxSingleSampleField = 0xFFFF;

// Reads back what `Serialize` wrote after the sum and total: (int32, int64,
// int32) entries until a read fails.
class SerialBufferIterator : public SampleCountIterator {
 public:
  // Reading the first entry here makes `Done` correct before any `Next`; a buffer with no entries
  // is done at once.
  explicit SerialBufferIterator(SerialBufferReader* reader) : reader_(reader) { Next(); }

  bool Done() const override { return done_; }
  void Next() override {
    // An entry counts only when all three reads succeed, so a truncated entry ends the iteration
    // instead of yielding partial values.
    done_ = !(reader_->ReadInt(&min_) && reader_->ReadInt64(&max_) && reader_->ReadInt(&count_));
  }
  void Get(int32_t* min, int64_t* max, int32_t* count) override {
    CHECK(!done_);
    *min = min_;
    *max = max_;
    *count = count_;
  }

 private:
  SerialBufferReader* const reader_;
  bool done_ = false;
  int32_t min_ = 0;
  int64_t max_ = 0;
  int32_t count_ = 0;
};

}  // namespace

SampleCountIterator::~SampleCountIterator() = default;

// Containers without bucket indices keep this default; `SingleSampleIterator` overrides it.
bool SampleCountIterator::GetBucketIndex(size_t* /*index*/) const { return false; }

HistogramSamples::HistogramSamples(uint64_t id)
    : owned_metadata_(std::make_unique<SampleMetadata>()), metadata_(owned_metadata_.get()) {
  metadata_->id = id;
}

HistogramSamples::HistogramSamples(uint64_t id, SampleMetadata* metadata) : metadata_(metadata) {
  CHECK(metadata != nullptr);
  // A non-zero id already in a persistent record is kept.
  if (metadata_->id == 0) metadata_->id = id;
}

HistogramSamples::~HistogramSamples() = default;

void HistogramSamples::IncreaseSumAndCount(int64_t sum, int32_t count) {
  // Relaxed order: these updates only need to be atomic and are not ordered with the bucket
  // counts.
  metadata_->sum.fetch_add(sum, std::memory_order_relaxed);
  metadata_->redundant_count.fetch_add(count, std::memory_order_relaxed);
}

bool HistogramSamples::Add(const HistogramSamples& other) {
  // The sum and total are updated before the buckets, and are not undone when `AddSubtractImpl`
  // returns false.
  IncreaseSumAndCount(other.sum(), other.redundant_count());
  std::unique_ptr<SampleCountIterator> it = other.Iterator();
  return AddSubtractImpl(it.get(), Operator::kAdd);
}

bool HistogramSamples::Subtract(const HistogramSamples& other) {
  IncreaseSumAndCount(-other.sum(), -other.redundant_count());
  std::unique_ptr<SampleCountIterator> it = other.Iterator();
  return AddSubtractImpl(it.get(), Operator::kSubtract);
}

bool HistogramSamples::AddFromSerialBuffer(SerialBufferReader* reader) {
  int64_t sum = 0;
  int32_t redundant_count = 0;
  // Both fields are read before anything changes, so a buffer shorter than the header leaves this
  // container as it was.
  if (!reader->ReadInt64(&sum) || !reader->ReadInt(&redundant_count)) return false;
  IncreaseSumAndCount(sum, redundant_count);
  SerialBufferIterator it(reader);
  return AddSubtractImpl(&it, Operator::kAdd);
}

void HistogramSamples::Serialize(SerialBuffer* buffer) const {
  // The sum goes out as the bits of a uint64 and comes back through `ReadInt64`, so negative sums
  // survive the round trip.
  buffer->WriteUint64(static_cast<uint64_t>(sum()));
  buffer->WriteInt(redundant_count());
  for (std::unique_ptr<SampleCountIterator> it = Iterator(); !it->Done(); it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    buffer->WriteInt(min);
    buffer->WriteUint64(static_cast<uint64_t>(max));
    buffer->WriteInt(count);
  }
}

bool HistogramSamples::AddToSingleSample(size_t bucket, int32_t count) {
  // The count may be negative (a subtraction), but its magnitude must fit the 16-bit count half.
  if (bucket > kMaxSingleSampleField) return false;
  if (count < -static_cast<int32_t>(kMaxSingleSampleField) ||
      count > static_cast<int32_t>(kMaxSingleSampleField)) {
    return false;
  }
  std::atomic<uint32_t>& word = metadata_->single_sample;
  uint32_t old_word = word.load(std::memory_order_relaxed);
  // On failure `compare_exchange_weak` reloads `old_word`, so each pass re-checks the disabled
  // word, the bucket and the range against the current value.
  while (true) {
    if (old_word == kDisabledSingleSample) return false;
    const int32_t old_count = static_cast<int32_t>(old_word >> 16);
    // A word whose count fell back to 0 is as good as empty.
    if (old_count != 0 && (old_word & kMaxSingleSampleField) != bucket) return false;
    const int32_t new_count = old_count + count;
    // Example: bucket 7 holding 3 is the word 0x00030007; adding -3 gives a count of 0 and stores
    // the empty word 0, adding -4 is refused.
    if (new_count < 0 || new_count > static_cast<int32_t>(kMaxSingleSampleField)) return false;
    const uint32_t new_word =
        new_count == 0 ? 0 : static_cast<uint32_t>(bucket) | static_cast<uint32_t>(new_count) << 16;
    // Bucket 0xFFFF with count 0xFFFF would produce exactly the disabled marker, so it is refused
    // rather than stored.
    if (new_word == kDisabledSingleSample) return false;
    // Acquire-release pairs with the acquire load in `ReadSingleSample`; a spurious failure just
    // loops.
    if (word.compare_exchange_weak(old_word, new_word, std::memory_order_acq_rel,
                                   std::memory_order_relaxed)) {
      return true;
    }
  }
}

bool HistogramSamples::ReadSingleSample(size_t bucket_count, size_t* bucket, int32_t* count) const {
  const uint32_t word = metadata_->single_sample.load(std::memory_order_acquire);
  // A zero upper half means no count is held, whatever the bucket bits say.
  if (word == kDisabledSingleSample || (word >> 16) == 0) return false;
  if ((word & kMaxSingleSampleField) >= bucket_count) return false;
  *bucket = word & kMaxSingleSampleField;
  *count = static_cast<int32_t>(word >> 16);
  return true;
}

std::string HistogramSamples::GetAsciiHeader(StringSpan name, int32_t flags) const {
  std::string output = FormatToString("Histogram: %.*s recorded %d samples",
                                      static_cast<int>(name.size()), name.data(), TotalCount());
  // Flags are appended only when non-zero, for example " (flags = 0x1)".
  if (flags != 0) AppendFormat(&output, " (flags = 0x%x)", static_cast<uint32_t>(flags));
  return output;
}

std::string HistogramSamples::GetAsciiBody() const {
  // The first pass finds the largest count, which sets the bar scale, and the largest minimum,
  // which sets the label width.
  int32_t largest_count = 0;
  int32_t largest_min = 0;
  bool any = false;
  for (std::unique_ptr<SampleCountIterator> it = Iterator(); !it->Done(); it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    largest_count = std::max(largest_count, count);
    // The first entry takes its minimum as is, so all-negative minimums are not compared against
    // the starting 0.
    largest_min = any ? std::max(largest_min, min) : min;
    any = true;
  }
  // Example: a largest count of 144 gives a scale of 72 / 144 = 0.5, so that bucket draws 72
  // dashes.
  const double scale = internal::AsciiGraphScale(largest_count);
  const size_t width = FormatToString("%d", largest_min).size();
  // Percentages divide in double precision, so a total below 100 still
  // gives fractions rather than a division by zero.
  const double total = TotalCount();
  std::string output;
  for (std::unique_ptr<SampleCountIterator> it = Iterator(); !it->Done(); it->Next()) {
    int32_t min = 0;
    int64_t max = 0;
    int32_t count = 0;
    it->Get(&min, &max, &count);
    const std::string label = FormatToString("%d", min);
    output += label;
    // Each label is padded to two characters past the widest label, so bars start in one column.
    if (label.size() < width + 2) output.append(width + 2 - label.size(), ' ');
    internal::WriteAsciiBucketGraph(static_cast<int>(std::round(count * scale)),
                                    internal::kAsciiGraphWidth, &output);
    // Example: a bucket with count 1 of a total of 3 prints "(1 = 33.3%)".
    AppendFormat(&output, " (%d = %3.1f%%)\n", count, count / (total / 100.0));
  }
  return output;
}

void RecordNegativeSample(int32_t reason, int32_t increment, uint64_t id) {
  // The two bucketed report histograms are looked up once and kept in statics; the sparse one is
  // looked up on every call.
  static HistogramBase* const reason_histogram = LinearHistogram::GetOrCreate(
      "UMA.NegativeSamples.Reason", 1, 9, 10, HistogramBase::kUmaTargetedFlag);
  static HistogramBase* const increment_histogram = Histogram::GetOrCreate(
      "UMA.NegativeSamples.Increment", 1, 1 << 30, 100, HistogramBase::kUmaTargetedFlag);
  reason_histogram->Add(reason);
  increment_histogram->Add(increment);
  SparseHistogram::GetOrCreate("UMA.NegativeSamples.Histogram", HistogramBase::kUmaTargetedFlag)
      ->Add(static_cast<int32_t>(static_cast<uint32_t>(id)));
}

namespace internal {

void WriteAsciiBucketGraph(int n, int line_length, std::string* output) {
  if (n > 0) output->append(static_cast<size_t>(n), '-');
  output->push_back('O');
  // Example: n 3 with a line length of 5 gives "---O  "; a negative n gives no dashes and a full
  // line of blanks, and n past the length gives no blanks.
  if (n < line_length) output->append(static_cast<size_t>(line_length - std::max(n, 0)), ' ');
}

double AsciiGraphScale(int32_t largest_count) {
  // Counts up to the bar width are drawn unscaled.
  return largest_count > kAsciiGraphWidth ? static_cast<double>(kAsciiGraphWidth) / largest_count
                                          : 1.0;
}

SingleSampleIterator::SingleSampleIterator(int32_t min, int64_t max, int32_t count,
                                           size_t bucket_index)
    : min_(min), max_(max), count_(count), bucket_index_(bucket_index) {}

// `Next` zeroes the count, so the iterator yields exactly one entry, or none when built with a
// count of 0.
bool SingleSampleIterator::Done() const { return count_ == 0; }

void SingleSampleIterator::Next() { count_ = 0; }

void SingleSampleIterator::Get(int32_t* min, int64_t* max, int32_t* count) {
  // Calling `Get` after the iterator is done traps.
  CHECK(!Done());
  *min = min_;
  *max = max_;
  *count = count_;
}

bool SingleSampleIterator::GetBucketIndex(size_t* index) const {
  CHECK(!Done());
  *index = bucket_index_;
  return true;
}

}  // namespace internal

}  // namespace base
