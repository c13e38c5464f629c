// Bucketed histograms, their factories and argument normalisation.

#include "base/metrics/histogram.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/containers/serial_buffer.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/string_printf.h"

namespace base {

namespace {

// The largest int32_t value is reserved for the last bucket boundary, so samples and declared
// maximums are kept strictly below it.
constexpr int32_t kSampleMax = std::numeric_limits<int32_t>::max();

// Counts a refused request by the caller's name id.
void ReportRefusal(const char* report_name, StringSpan name) {
  // Records the name's hash, cut to int32_t, as a sparse sample in the report histogram
  // `report_name`, so refusals can be counted per caller name.
  RecordSparseSample(report_name, static_cast<int32_t>(HashHistogramName(name)));
}

}  // namespace

// The shared steps of the bucketed factories: find, or build ranges and a
// histogram and register them, then check that what is registered matches
// the request.
class HistogramFactory {
 public:
  // Takes arguments that have already been normalised, except in the boolean case, where the fixed
  // values 1, 2 and 3 are passed straight in.
  HistogramFactory(StringSpan name, HistogramType type, int32_t minimum, int32_t maximum,
                   size_t bucket_count, int32_t flags)
      : name_(name),
        type_(type),
        minimum_(minimum),
        maximum_(maximum),
        bucket_count_(bucket_count),
        flags_(flags) {}

  // Custom boundaries, used as they are (0 first, INT_MAX last).
  void set_custom_ranges(std::vector<int32_t> ranges) { custom_ranges_ = std::move(ranges); }

  // Another caller may already have registered this name. That histogram is reused only if its
  // type matches and, when `bucket_count_` is nonzero, its declared minimum, maximum and bucket
  // count match too. Otherwise the request is reported and the caller gets the dummy histogram
  // instead.
  HistogramBase* Build() {
    const std::string name_string(name_.data(), name_.size());
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(name_string);
    // After creation, `bucket_count_` is never zero, so a newly created histogram always goes
    // through the argument check against itself.
    if (histogram == nullptr) histogram = CreateAndRegister();
    if (histogram->GetHistogramType() != type_ ||
        (bucket_count_ != 0 &&
         !histogram->HasConstructionArguments(minimum_, maximum_, bucket_count_))) {
      ReportRefusal("Histogram.MismatchedConstructionArguments", name_);
      return DummyHistogram::GetInstance();
    }
    return histogram;
  }

 private:
  // Builds the ranges, then places the histogram in persistent memory if possible and on the heap
  // if not. Only the histograms that the recorder returns are handed back, so a concurrent creator
  // of the same name can win.
  HistogramBase* CreateAndRegister() {
    // After this call, only the returned ranges pointer is used. The `BucketRanges` built by
    // `CreateRanges` is not touched again.
    const BucketRanges* const ranges =
        StatisticsRecorder::RegisterOrDeleteDuplicateRanges(CreateRanges());
    // A zero bucket count takes its shape from the ranges. For example, custom boundaries {0, 5,
    // 10, INT_MAX} give 3 buckets, a minimum of 5 and a maximum of 10.
    if (bucket_count_ == 0) {
      bucket_count_ = ranges->bucket_count();
      minimum_ = ranges->range(1);
      maximum_ = ranges->range(bucket_count_ - 1);
    }
    GlobalHistogramAllocator* const persistent = GlobalHistogramAllocator::Get();
    // Stays 0 unless `AllocateHistogram` fills it in. This is what later decides whether
    // `FinalizeHistogram` is called.
    PersistentMemoryAllocator::Reference record = 0;
    std::unique_ptr<HistogramBase> created;
    if (persistent != nullptr) {
      created =
          persistent->AllocateHistogram(type_, name_, minimum_, maximum_, ranges, flags_, &record);
    }
    if (created == nullptr) {
      created = HeapAlloc(ranges);
      // A heap histogram does not live in persistent memory, so the persistent flag is removed
      // from the requested flags.
      created->SetFlags(flags_ & ~HistogramBase::kIsPersistentFlag);
    }
    HistogramBase* const candidate = created.release();
    HistogramBase* const registered = StatisticsRecorder::RegisterOrDeleteDuplicate(candidate);
    // Tells the allocator whether its record became the registered histogram or lost to one that
    // was already registered.
    if (record != 0) persistent->FinalizeHistogram(record, registered == candidate);
    return registered;
  }

  // The number of boundaries is one more than the number of buckets. Boolean histograms get 4
  // boundaries, linear from 1 to 2, which makes 3 buckets. Custom ranges already hold 0 and
  // INT_MAX, so they need no extra slot.
  BucketRanges* CreateRanges() const {
    BucketRanges* ranges = nullptr;
    switch (type_) {
      case HistogramType::kHistogram:
        ranges = new BucketRanges(bucket_count_ + 1);
        InitializeExponentialBucketRanges(minimum_, maximum_, ranges);
        break;
      case HistogramType::kLinearHistogram:
        ranges = new BucketRanges(bucket_count_ + 1);
        InitializeLinearBucketRanges(minimum_, maximum_, ranges);
        break;
      case HistogramType::kBooleanHistogram:
        ranges = new BucketRanges(4);
        InitializeLinearBucketRanges(1, 2, ranges);
        break;
      case HistogramType::kCustomHistogram:
        ranges = new BucketRanges(custom_ranges_.size());
        for (size_t i = 0; i < custom_ranges_.size(); ++i) ranges->set_range(i, custom_ranges_[i]);
        // The boundaries were set one at a time, so the checksum is recomputed here. Without this
        // step, `FindCorruption` would report `kRangeChecksumError`.
        ranges->ResetChecksum();
        break;
      default:
        NOTREACHED();
    }
    return ranges;
  }

  std::unique_ptr<HistogramBase> HeapAlloc(const BucketRanges* ranges) const {
    // The name is interned because the `Histogram` constructor requires a name that lives for the
    // whole process, while `name_` only views the caller's storage.
    const char* const name = InternHistogramName(name_);
    switch (type_) {
      case HistogramType::kHistogram:
        return std::unique_ptr<HistogramBase>(new Histogram(name, ranges));
      case HistogramType::kLinearHistogram:
        return std::unique_ptr<HistogramBase>(new LinearHistogram(name, ranges));
      case HistogramType::kBooleanHistogram:
        return std::unique_ptr<HistogramBase>(new BooleanHistogram(name, ranges));
      case HistogramType::kCustomHistogram:
        return std::unique_ptr<HistogramBase>(new CustomHistogram(name, ranges));
      default:
        NOTREACHED();
    }
  }

  // Views the caller's string, so the factory must not outlive the call that builds it.
  const StringSpan name_;
  const HistogramType type_;
  int32_t minimum_;
  int32_t maximum_;
  size_t bucket_count_;
  const int32_t flags_;
  std::vector<int32_t> custom_ranges_;
};

// Swapped bounds are put back in order, but the request is still refused. After clamping, the
// request is refused if there are fewer than 3 buckets, if the bounds are equal, or if there are
// more buckets than `maximum - minimum + 2`. For example, 1, 10 and 12 buckets fail because 11 <
// 12, while 0, 100 and 50 buckets become 1, 100 and pass.
bool Histogram::InspectConstructionArguments(StringSpan name, int32_t* minimum, int32_t* maximum,
                                             size_t* bucket_count) {
  bool valid = *minimum <= *maximum;
  if (!valid) std::swap(*minimum, *maximum);
  if (*minimum < 1) *minimum = 1;
  if (*maximum < 1) *maximum = 1;
  if (*maximum == kSampleMax) *maximum = kSampleMax - 1;
  // Every oversized request is counted in the too-many-buckets report. Only names starting with
  // the exempt prefix keep their size and stay valid.
  if (*bucket_count > kBucketCountMax) {
    ReportRefusal("Histogram.TooManyBuckets.1000", name);
    constexpr StringSpan kExemptPrefix = "Tarsel.UseCounter";
    const bool exempt = name.size() >= kExemptPrefix.size() &&
                        std::memcmp(name.data(), kExemptPrefix.data(), kExemptPrefix.size()) == 0;
    if (!exempt) {
      valid = false;
      *bucket_count = 102;
    }
  }
  if (*bucket_count < 3 || *minimum == *maximum ||
      static_cast<int64_t>(*maximum) - *minimum + 2 < static_cast<int64_t>(*bucket_count)) {
    valid = false;
  }
  if (!valid) ReportRefusal("Histogram.BadConstructionArguments", name);
  return valid;
}

HistogramBase* Histogram::GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                      size_t bucket_count, int32_t flags) {
  return GetOrCreateByString(name, minimum, maximum, bucket_count, flags);
}

HistogramBase* Histogram::GetOrCreateByString(const std::string& name, int32_t minimum,
                                              int32_t maximum, size_t bucket_count, int32_t flags) {
  if (!InspectConstructionArguments(name, &minimum, &maximum, &bucket_count)) {
    return DummyHistogram::GetInstance();
  }
  return HistogramFactory(name, HistogramType::kHistogram, minimum, maximum, bucket_count, flags)
      .Build();
}

HistogramBase* Histogram::GetOrCreateForTime(const char* name, Duration minimum, Duration maximum,
                                             size_t bucket_count, int32_t flags) {
  // The bounds are converted to milliseconds and then go through the same normalisation as any
  // other exponential request.
  return GetOrCreate(name, static_cast<int32_t>(minimum.InMilliseconds()),
                     static_cast<int32_t>(maximum.InMilliseconds()), bucket_count, flags);
}

// Builds the concrete class for `type` around samples the caller already has, for example samples
// in persistent memory. It returns null for any type it does not know.
std::unique_ptr<HistogramBase> Histogram::CreateWithSamples(
    HistogramType type, const char* name, const BucketRanges* bucket_ranges,
    std::unique_ptr<SampleVectorBase> unlogged, std::unique_ptr<SampleVectorBase> logged) {
  switch (type) {
    case HistogramType::kHistogram:
      return std::unique_ptr<HistogramBase>(
          new Histogram(name, bucket_ranges, std::move(unlogged), std::move(logged)));
    case HistogramType::kLinearHistogram:
      return std::unique_ptr<HistogramBase>(
          new LinearHistogram(name, bucket_ranges, std::move(unlogged), std::move(logged)));
    case HistogramType::kBooleanHistogram:
      return std::unique_ptr<HistogramBase>(
          new BooleanHistogram(name, bucket_ranges, std::move(unlogged), std::move(logged)));
    case HistogramType::kCustomHistogram:
      return std::unique_ptr<HistogramBase>(
          new CustomHistogram(name, bucket_ranges, std::move(unlogged), std::move(logged)));
    default:
      return nullptr;
  }
}

// Both sample containers are keyed by the name's hash, which is what `NameHash` reads back from
// `unlogged_`.
Histogram::Histogram(const char* name, const BucketRanges* bucket_ranges)
    : Histogram(name, bucket_ranges,
                std::make_unique<SampleVector>(HashHistogramName(name), bucket_ranges),
                std::make_unique<SampleVector>(HashHistogramName(name), bucket_ranges)) {}

Histogram::Histogram(const char* name, const BucketRanges* bucket_ranges,
                     std::unique_ptr<SampleVectorBase> unlogged,
                     std::unique_ptr<SampleVectorBase> logged)
    : HistogramBase(name),
      bucket_ranges_(bucket_ranges),
      unlogged_(std::move(unlogged)),
      logged_(std::move(logged)) {}

Histogram::~Histogram() = default;

uint64_t Histogram::NameHash() const { return unlogged_->id(); }

HistogramType Histogram::GetHistogramType() const { return HistogramType::kHistogram; }

bool Histogram::HasConstructionArguments(int32_t minimum, int32_t maximum,
                                         size_t bucket_count) const {
  return BucketCount() == bucket_count && DeclaredMin() == minimum && DeclaredMax() == maximum;
}

void Histogram::Add(int32_t value) { AddCount(value, 1); }

// Counts of zero or less are dropped. Negative values go to 0 and INT_MAX goes to INT_MAX - 1, so
// each value lands in a bucket below the reserved last boundary.
void Histogram::AddCount(int32_t value, int32_t count) {
  if (count <= 0) return;
  if (value < 0) value = 0;
  if (value == kSampleMax) value = kSampleMax - 1;
  unlogged_->Accumulate(value, count);
}

void Histogram::AddSamples(const HistogramSamples& samples) { unlogged_->Add(samples); }

bool Histogram::AddSamplesFromSerialBuffer(SerialBufferReader* reader) {
  return unlogged_->AddFromSerialBuffer(reader);
}

// Returns a bit set. Boundaries 0 through `BucketCount() - 1` must rise strictly; `previous`
// starts at -1 so that a first boundary of 0 is allowed. A gap of more than 5 between the
// redundant count and the total count is flagged: for example, 110 against 100 sets
// `kCountHighError`.
uint32_t Histogram::FindCorruption(const HistogramSamples& samples) const {
  uint32_t inconsistencies = kNoInconsistencies;
  int64_t previous = -1;
  for (size_t i = 0; i < BucketCount(); ++i) {
    if (Range(i) <= previous) inconsistencies |= kBucketOrderError;
    previous = Range(i);
  }
  if (!bucket_ranges_->HasValidChecksum()) inconsistencies |= kRangeChecksumError;
  const int64_t delta = static_cast<int64_t>(samples.redundant_count()) - samples.TotalCount();
  if (delta > 5) inconsistencies |= kCountHighError;
  if (delta < -5) inconsistencies |= kCountLowError;
  return inconsistencies;
}

// Adds the unlogged and logged samples together without changing either one.
std::unique_ptr<HistogramSamples> Histogram::SnapshotSamples() const {
  auto snapshot = std::make_unique<SampleVector>(NameHash(), bucket_ranges_);
  snapshot->Add(*unlogged_);
  snapshot->Add(*logged_);
  return snapshot;
}

// Subtracts exactly the copy that was taken rather than clearing `unlogged_`. Samples recorded
// after the copy therefore stay unlogged for the next delta instead of being lost. The copy is
// then moved into `logged_`.
std::unique_ptr<HistogramSamples> Histogram::SnapshotDelta() {
  auto snapshot = std::make_unique<SampleVector>(NameHash(), bucket_ranges_);
  snapshot->Add(*unlogged_);
  unlogged_->Subtract(*snapshot);
  logged_->Add(*snapshot);
  return snapshot;
}

// Unlike `SnapshotDelta`, this leaves the unlogged samples where they are.
std::unique_ptr<HistogramSamples> Histogram::SnapshotFinalDelta() const {
  auto snapshot = std::make_unique<SampleVector>(NameHash(), bucket_ranges_);
  snapshot->Add(*unlogged_);
  return snapshot;
}

ValueDict Histogram::ToGraphDict() const { return GraphDictFromSamples(*SnapshotSamples()); }

// Writes the fields in a fixed order: name, flags, minimum, maximum, bucket count, then the ranges
// checksum. Any reader has to use the same order.
void Histogram::SerializeInfo(SerialBuffer* buffer) const {
  buffer->WriteBytes(histogram_name());
  buffer->WriteInt(flags());
  buffer->WriteInt(DeclaredMin());
  buffer->WriteInt(DeclaredMax());
  buffer->WriteInt(static_cast<int32_t>(BucketCount()));
  buffer->WriteInt(static_cast<int32_t>(bucket_ranges_->checksum()));
}

ValueDict Histogram::GetParameters() const {
  ValueDict parameters;
  parameters.SetCString("type", HistogramTypeToString(GetHistogramType()));
  parameters.SetInt("min", DeclaredMin());
  parameters.SetInt("max", DeclaredMax());
  parameters.SetInt("bucket_count", static_cast<int32_t>(BucketCount()));
  return parameters;
}

// With fewer than 3 boundaries there is no inner boundary to report, so -1 is returned.
int32_t Histogram::DeclaredMin() const { return bucket_ranges_->size() < 3 ? -1 : Range(1); }

int32_t Histogram::DeclaredMax() const {
  return bucket_ranges_->size() < 3 ? -1 : Range(BucketCount() - 1);
}

std::string Histogram::GetAsciiBucketRange(size_t i) const {
  return FormatToString("%d", Range(i));
}

HistogramBase* LinearHistogram::GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                            size_t bucket_count, int32_t flags) {
  // A two-bucket request for 1 means the boolean-like layout 1, 2 with an
  // overflow bucket.
  if (maximum == 1 && bucket_count == 2) {
    // Turns the request into the boolean layout. This way it passes the three-bucket minimum:
    // after the minimum is clamped to 1, the check 2 - 1 + 2 >= 3 holds.
    maximum = 2;
    bucket_count = 3;
  }
  if (!Histogram::InspectConstructionArguments(name, &minimum, &maximum, &bucket_count)) {
    return DummyHistogram::GetInstance();
  }
  return HistogramFactory(name, HistogramType::kLinearHistogram, minimum, maximum, bucket_count,
                          flags)
      .Build();
}

HistogramType LinearHistogram::GetHistogramType() const { return HistogramType::kLinearHistogram; }

HistogramBase* BooleanHistogram::GetOrCreate(const char* name, int32_t flags) {
  // Skips argument normalisation. These fixed arguments match the boolean case of `CreateRanges`.
  return HistogramFactory(name, HistogramType::kBooleanHistogram, 1, 2, 3, flags).Build();
}

HistogramType BooleanHistogram::GetHistogramType() const {
  return HistogramType::kBooleanHistogram;
}

HistogramBase* CustomHistogram::GetOrCreate(const char* name,
                                            const std::vector<int32_t>& custom_ranges,
                                            int32_t flags) {
  std::vector<int32_t> ranges = custom_ranges;
  // 0 and INT_MAX are added, then the list is sorted and repeats are removed. For example, {10, 5,
  // 10} becomes {0, 5, 10, INT_MAX}.
  ranges.push_back(0);
  ranges.push_back(kSampleMax);
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  // A negative boundary would sort before 0 and fail the `front()` test. INT_MAX given by the
  // caller is refused. At least one boundary must lie strictly between 0 and INT_MAX.
  const bool valid =
      ranges.size() >= 3 && ranges.front() == 0 &&
      std::find(custom_ranges.begin(), custom_ranges.end(), kSampleMax) == custom_ranges.end();
  if (!valid) {
    ReportRefusal("Histogram.BadConstructionArguments", name);
    return DummyHistogram::GetInstance();
  }
  const size_t bucket_count = ranges.size() - 1;
  const int32_t minimum = ranges[1];
  const int32_t maximum = ranges[bucket_count - 1];
  HistogramFactory factory(name, HistogramType::kCustomHistogram, minimum, maximum, bucket_count,
                           flags);
  factory.set_custom_ranges(std::move(ranges));
  return factory.Build();
}

HistogramType CustomHistogram::GetHistogramType() const { return HistogramType::kCustomHistogram; }

void CustomHistogram::SerializeInfo(SerialBuffer* buffer) const {
  Histogram::SerializeInfo(buffer);
  // Appends boundaries 1 through `BucketCount() - 1`, leaving out the 0 and INT_MAX that every
  // custom histogram adds.
  for (size_t i = 1; i < BucketCount(); ++i) buffer->WriteInt(Range(i));
}

}  // namespace base
