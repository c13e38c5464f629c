// Bucketed histograms: exponential, linear, boolean and custom buckets.
//
// Recording is lock-free: the counts live in two dense sample containers
// (the samples not yet logged, and those already logged) over a shared
// `BucketRanges`. Factories normalise their arguments, and refuse bad or
// conflicting requests by handing out the dummy histogram (see
// dummy_histogram.h) after noting the caller's name id in one of three
// report histograms.

#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_vector.h"
#include "base/time/time.h"

namespace base {

class Histogram : public HistogramBase {
 public:
  // More buckets than this are refused (see `InspectConstructionArguments`).
  static constexpr size_t kBucketCountMax = 1002;

  // The exponential histogram `name`, created on first use.
  static HistogramBase* GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                    size_t bucket_count, int32_t flags);
  static HistogramBase* GetOrCreateByString(const std::string& name, int32_t minimum,
                                            int32_t maximum, size_t bucket_count, int32_t flags);
  // The same with bounds in whole milliseconds.
  static HistogramBase* GetOrCreateForTime(const char* name, Duration minimum, Duration maximum,
                                           size_t bucket_count, int32_t flags);

  // Normalises the arguments of a bucketed request in place: ordered, the
  // minimum at least 1, the maximum below INT_MAX, not too many buckets.
  // False (after noting the name's id in "Histogram.BadConstructionArguments")
  // when the request cannot be served.
  static bool InspectConstructionArguments(StringSpan name, int32_t* minimum, int32_t* maximum,
                                           size_t* bucket_count);

  // A histogram over `bucket_ranges` whose samples live in `unlogged` and
  // `logged`, which must share those ranges. Not registered.
  static std::unique_ptr<HistogramBase> CreateWithSamples(
      HistogramType type, const char* name, const BucketRanges* bucket_ranges,
      std::unique_ptr<SampleVectorBase> unlogged, std::unique_ptr<SampleVectorBase> logged);

  ~Histogram() override;

  uint64_t NameHash() const override;
  HistogramType GetHistogramType() const override;
  bool HasConstructionArguments(int32_t minimum, int32_t maximum,
                                size_t bucket_count) const override;
  void Add(int32_t value) override;
  void AddCount(int32_t value, int32_t count) override;
  void AddSamples(const HistogramSamples& samples) override;
  bool AddSamplesFromSerialBuffer(SerialBufferReader* reader) override;
  uint32_t FindCorruption(const HistogramSamples& samples) const override;
  std::unique_ptr<HistogramSamples> SnapshotSamples() const override;
  std::unique_ptr<HistogramSamples> SnapshotDelta() override;
  std::unique_ptr<HistogramSamples> SnapshotFinalDelta() const override;
  ValueDict ToGraphDict() const override;
  void SerializeInfo(SerialBuffer* buffer) const override;
  ValueDict GetParameters() const override;

  // Boundary `i`.
  int32_t Range(size_t i) const { return bucket_ranges_->range(i); }
  size_t BucketCount() const { return bucket_ranges_->bucket_count(); }
  // Boundary 1 and boundary BucketCount() - 1; -1 with fewer than 3
  // boundaries.
  int32_t DeclaredMin() const;
  int32_t DeclaredMax() const;
  std::string GetAsciiBucketRange(size_t i) const;
  const BucketRanges* bucket_ranges() const { return bucket_ranges_; }

 protected:
  // A heap histogram; `name` must live for the process.
  Histogram(const char* name, const BucketRanges* bucket_ranges);
  Histogram(const char* name, const BucketRanges* bucket_ranges,
            std::unique_ptr<SampleVectorBase> unlogged, std::unique_ptr<SampleVectorBase> logged);

 private:
  friend class HistogramFactory;

  const BucketRanges* const bucket_ranges_;
  const std::unique_ptr<SampleVectorBase> unlogged_;
  const std::unique_ptr<SampleVectorBase> logged_;
};

// Buckets of equal width.
class LinearHistogram : public Histogram {
 public:
  static HistogramBase* GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                    size_t bucket_count, int32_t flags);

  HistogramType GetHistogramType() const override;

 private:
  friend class Histogram;
  friend class HistogramFactory;
  using Histogram::Histogram;
};

// Two buckets, for 0 and 1 (false and true).
class BooleanHistogram : public LinearHistogram {
 public:
  static HistogramBase* GetOrCreate(const char* name, int32_t flags);

  HistogramType GetHistogramType() const override;

 private:
  friend class Histogram;
  friend class HistogramFactory;
  using LinearHistogram::LinearHistogram;
};

// Buckets at boundaries the caller chooses.
class CustomHistogram : public Histogram {
 public:
  // `custom_ranges` are the bucket boundaries besides 0 and INT_MAX, in any
  // order, each from 1 to INT_MAX - 1; repeats are dropped. At least one is
  // needed.
  static HistogramBase* GetOrCreate(const char* name, const std::vector<int32_t>& custom_ranges,
                                    int32_t flags);

  HistogramType GetHistogramType() const override;
  void SerializeInfo(SerialBuffer* buffer) const override;

 private:
  friend class Histogram;
  friend class HistogramFactory;
  using Histogram::Histogram;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
