// Histograms: process-wide, named sample counts in buckets.
//
//   static HistogramBase* const histogram = Histogram::GetOrCreate(
//       "Solvane.Example", 1, 1000, 50, HistogramBase::kUmaTargetedFlag);
//   histogram->Add(sample);
//
// These keep their samples in memory; persistence and upload come with the
// metrics subsystem.

#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

class HistogramBase {
 public:
  // The flags value every histogram of the foundation is created with.
  static constexpr int32_t kUmaTargetedFlag = 1;

  virtual ~HistogramBase() = default;

  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;

  // Adds one sample to the bucket that holds it.
  virtual void Add(int32_t sample) = 0;

  // Adds `duration` as whole milliseconds, clamped to the int32 range.
  void AddTimeMilliseconds(Duration duration);

  const std::string& name() const { return name_; }

  // The number of samples added, and of those in the bucket holding
  // `sample`.
  virtual int64_t TotalCount() const = 0;
  virtual int64_t BucketCount(int32_t sample) const = 0;

 protected:
  explicit HistogramBase(std::string name) : name_(std::move(name)) {}

 private:
  const std::string name_;
};

// Counts in buckets whose widths grow exponentially from `minimum` to
// `maximum`, plus an underflow and an overflow bucket.
class Histogram : public HistogramBase {
 public:
  // The histogram named `name`, created on first use. Bad arguments, or a
  // name already used with other bounds, give a histogram that ignores its
  // samples. Never fails; callers keep the pointer.
  static HistogramBase* GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                    uint32_t bucket_count, int32_t flags);
  // The same with bounds in whole milliseconds.
  static HistogramBase* GetOrCreateForTime(const char* name, Duration minimum, Duration maximum,
                                           uint32_t bucket_count, int32_t flags);

  void Add(int32_t sample) override;
  int64_t TotalCount() const override;
  int64_t BucketCount(int32_t sample) const override;

  // The lower bounds of the buckets, ascending; the first is 0.
  const std::vector<int32_t>& ranges() const { return ranges_; }

 protected:
  enum class Layout { kExponential, kLinear };

  Histogram(std::string name, Layout layout, std::vector<int32_t> ranges);

  static HistogramBase* GetOrCreateWithLayout(const char* name, Layout layout, int32_t minimum,
                                              int32_t maximum, uint32_t bucket_count);

 private:
  size_t BucketIndex(int32_t sample) const;

  const Layout layout_;
  const std::vector<int32_t> ranges_;
  mutable Lock lock_;
  std::vector<int64_t> counts_;
  int64_t total_ = 0;
};

// Counts in buckets of equal width from `minimum` to `maximum`.
class LinearHistogram : public Histogram {
 public:
  static HistogramBase* GetOrCreate(const char* name, int32_t minimum, int32_t maximum,
                                    uint32_t bucket_count, int32_t flags);
};

// Adds `sample` to the linear histogram `name` with one bucket per value
// from 1 to `exclusive_maximum` - 1, creating it on first use.
void RecordExactLinearSample(const char* name, int32_t sample, int32_t exclusive_maximum);

// Adds `sample` to the sparse histogram `name`, which counts every distinct
// value in a bucket of its own, creating it on first use.
void RecordSparseSample(const char* name, int32_t sample);

// The histogram of that name, or null; for tests.
HistogramBase* FindHistogramForTesting(const char* name);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
